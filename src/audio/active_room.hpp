#pragma once
// The LiveKit manager's record of its connected room. Owned by the manager
// loop on its thread and never shared; the capture start fills in the
// published track and the audio tasks.

#include <memory>
#include <optional>
#include <string>

#include "audio/capture_config.hpp"
#include "audio/live_kit_room.hpp"
#include "audio/stream_key.hpp"
#include "platform/async/cancel_token.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/task_group.hpp"

namespace tl::audio {

// Which microphone the room uses: unset (the connect named none), the system
// default, or a device by name.
struct DeviceChoice {
  enum class Kind { unset, system_default, named };
  Kind kind = Kind::unset;
  std::string name;  // for `named`

  static DeviceChoice from_preference(const std::optional<std::string>& device);
  static DeviceChoice from_setting(const std::optional<std::string>& device);
  // The capture start's argument: none for unset and system default.
  std::optional<std::string> preference() const;

  bool operator==(const DeviceChoice&) const = default;
};

// The audio of one room: a token that is a child of the room's token, and the
// frame pump and input supervisor tasks. Dropping or replacing a group
// cancels its token and aborts its tasks.
class AudioPipelineTasks {
 public:
  explicit AudioPipelineTasks(async::CancelToken token) : token(std::move(token)) {}
  AudioPipelineTasks(const AudioPipelineTasks&) = delete;
  AudioPipelineTasks& operator=(const AudioPipelineTasks&) = delete;
  ~AudioPipelineTasks() { stop(); }

  // Drops the current group and starts an empty one under `next`.
  void replace(async::CancelToken next);

  async::CancelToken token;
  async::JoinHandle<void> pump;
  async::JoinHandle<void> supervisor;

 private:
  void stop();
};

// The sid of the published microphone track. Copies share one value: the
// manager's record and the room-event watcher, which follows the room's
// republishes. Only the manager thread touches it.
class PublishedSid {
 public:
  PublishedSid& operator=(std::string sid);
  const std::optional<std::string>& get() const { return *sid_; }
  // The sid, leaving none.
  std::optional<std::string> take();
  bool is(const std::string& sid) const { return *sid_ == sid; }
  // The room published the track of `before` again as `now`.
  void follow(const std::string& before, std::string now);

 private:
  std::shared_ptr<std::optional<std::string>> sid_ = std::make_shared<std::optional<std::string>>();
};

// The stream start a room was connected for.
struct RoomStream {
  StreamLease lease;
  std::string url;
  std::string token;
};

// What the audio starter readied while the room connected (the device list
// looked at, the device's formats probed, the input stream playing);
// dropping it, or cancelling the room token it was made with, releases it.
class PreparedAudio {
 public:
  virtual ~PreparedAudio() = default;
};

class ActiveRoom {
 public:
  ActiveRoom(std::shared_ptr<LiveKitRoom> room, async::CancelToken room_token);
  ActiveRoom(const ActiveRoom&) = delete;
  ActiveRoom& operator=(const ActiveRoom&) = delete;
  // Cancels the room token, aborts the watcher, drops the audio group (which
  // cancels its token and aborts its tasks) and releases the room.
  ~ActiveRoom();

  // The group that owns the room's tasks (the event watcher, the frame pump
  // and the input supervisor), made on the first task's executor; each task's
  // handle sits in its slot below.
  async::TaskGroup& tasks(const boost::asio::any_io_executor& ex);

  PublishedSid published_sid;
  // The connect's lease, present only while the first audio start runs.
  std::optional<StreamLease> lease;
  // For a stream start: what to connect with again once a microphone that
  // went away is back.
  std::optional<RoomStream> stream;
  // The capture the audio start opened; the frame pump cancels
  // `capture_lost` when it stopped delivering.
  std::optional<CaptureConfig> capture;
  async::CancelToken capture_lost;
  std::optional<StreamKey> key;
  DeviceChoice device;
  std::shared_ptr<LiveKitRoom> room;
  // Cancelled to ask the manager to close the room before its next command.
  async::CancelToken room_token;
  AudioPipelineTasks audio_tasks;
  async::JoinHandle<void> events_task;
  bool audio_wanted = true;
  // From the connect to the room's first audio start, which takes it.
  std::unique_ptr<PreparedAudio> prepared_audio;

  // A new audio group (fresh child token, empty slots); the old one is dropped.
  void renew_audio_tasks();

 private:
  std::unique_ptr<async::TaskGroup> tasks_;
};

}  // namespace tl::audio
