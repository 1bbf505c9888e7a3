#pragma once
// Doubles for the LiveKit manager's seams: a scripted room and its connector,
// a scripted audio starter and recording platform hooks. Each answers with
// success, a failure or a hang (until the caller's limit cancels it), and all
// of them write what they saw into one ordered journal that the test thread
// can wait on.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_starter.hpp"
#include "audio/live_kit_platform_hooks.hpp"
#include "audio/live_kit_room.hpp"
#include "audio/live_kit_status.hpp"
#include "platform/async/cancel_token.hpp"
#include "platform/async/queue.hpp"

namespace tl::audio::testing {

class Journal {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  // Waits until `entry` has been written `count` times; false after `limit`.
  bool wait_for(const std::string& entry, std::size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::size_t count(const std::string& entry) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

enum class Answer { ok, fail, hang };

// How one room behaves, from its connect on.
struct RoomScript {
  Answer connect = Answer::ok;
  room::RoomError connect_error = room::RoomError(engine::EngineError::connection("refused"));
  Answer unpublish = Answer::ok;
  Answer close = Answer::ok;
  // Runs on the manager thread while the connect is in flight.
  std::function<boost::asio::awaitable<void>()> during_connect = nullptr;
};

class ScriptedRoom : public LiveKitRoom {
 public:
  ScriptedRoom(int number, RoomScript script, std::shared_ptr<Journal> journal);

  std::string name() const override { return name_; }
  std::string local_identity() const override { return "agent-" + std::to_string(number_); }
  std::string local_name() const override { return "Agent " + std::to_string(number_); }
  boost::asio::awaitable<RoomResult<std::string>> publish_audio_track(
      std::string name, std::shared_ptr<rtc::AudioSource> source) override;
  boost::asio::awaitable<RoomResult<>> unpublish_track(std::string sid) override;
  boost::asio::awaitable<RoomResult<>> close() override;

  // From any thread: a room event, or the end of the room's events.
  void emit(RoomNotice event);
  void end_events();
  std::unique_ptr<RoomEventReceiver> take_events();

 private:
  int number_;
  std::string name_;
  RoomScript script_;
  std::shared_ptr<Journal> journal_;
  int published_ = 0;
  async::CancelToken never_;
  std::pair<async::Queue<RoomNotice>::Sender, async::Queue<RoomNotice>::Receiver> events_;
};

class ScriptedRooms : public RoomConnector {
 public:
  explicit ScriptedRooms(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  // Scripts for the next connects, in order; later connects behave as `ok`.
  void script(RoomScript next);
  boost::asio::awaitable<RoomResult<RoomConnection>> connect(std::string url, std::string token) override;

  // The n-th room made (from 1); null before it exists.
  std::shared_ptr<ScriptedRoom> room(int number) const;

 private:
  std::shared_ptr<Journal> journal_;
  mutable std::mutex mutex_;
  std::deque<RoomScript> scripts_;
  std::vector<std::shared_ptr<ScriptedRoom>> rooms_;
  async::CancelToken never_;
};

// What the audio starter does on its next calls.
enum class StartAnswer {
  publish,            // publishes, runs a pump until its token is cancelled, true
  publish_stubborn,   // as publish, but the pump ignores its token until aborted
  fail,               // false, nothing published
  hang,               // never answers
  publish_then_fail,  // publishes, then false
  // publishes, waits until the room's audio is cancelled, then true
  publish_until_cancelled,
};

struct StarterScript {
  std::mutex mutex;
  StartAnswer answer = StartAnswer::publish;
  // Runs on the manager thread before the starter answers.
  std::function<boost::asio::awaitable<void>()> during_start;
};

class ScriptedStarter : public AudioStarter {
 public:
  ScriptedStarter(std::shared_ptr<StarterScript> script, std::shared_ptr<Journal> journal)
      : script_(std::move(script)), journal_(std::move(journal)) {}
  boost::asio::awaitable<bool> start(ActiveRoom& room, std::optional<std::string> device,
                                     std::shared_ptr<LiveKitStatusCell> status,
                                     std::shared_ptr<LiveKitPlatformHooks> hooks) override;
  // The capture is back at once.
  boost::asio::awaitable<void> wait_for_capture(CaptureConfig capture) override {
    CaptureConfig taken(std::move(capture));
    journal_->add("wait for capture");
    co_return;
  }

 private:
  std::shared_ptr<StarterScript> script_;
  std::shared_ptr<Journal> journal_;
  async::CancelToken never_;
};

class RecordingHooks : public LiveKitPlatformHooks {
 public:
  explicit RecordingHooks(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void on_status_changed(const LiveKitStatus& status) override;
  boost::asio::awaitable<Result<>> check_microphone_permission() override;

  void refuse_permission(std::string why);
  std::vector<LiveKitStatus> statuses() const;

 private:
  std::shared_ptr<Journal> journal_;
  mutable std::mutex mutex_;
  std::vector<LiveKitStatus> statuses_;
  std::optional<std::string> refusal_;
};

}  // namespace tl::audio::testing
