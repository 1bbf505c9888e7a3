#pragma once
// Doubles for the capture tests: a frame sink that records, refuses or
// stalls, and platform hooks that count status reports.

#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/frame_sink.hpp"
#include "audio/live_kit_platform_hooks.hpp"
#include "audio/live_kit_room.hpp"
#include "audio/live_kit_status.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/async/cancel_token.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "recorded_log.hpp"
#include "support/run_async.hpp"

namespace tl::audio::testing {

// Log positions and lookups over the process-wide recorded log.
inline std::size_t log_mark() { return test::recorded_log().mark(); }
inline bool logged(std::size_t mark, const std::string& text) { return test::recorded_log().count(text, mark) > 0; }
inline std::size_t logged_count(std::size_t mark, const std::string& text) {
  return test::recorded_log().count(text, mark);
}

// A signed-in state on channel "ch-1" whose agent may stream.
inline core::AgentState streaming_state() {
  core::AgentState s;
  s.session_token = "token-1";
  s.is_session_valid = true;
  s.av_channel_id = "ch-1";
  s.agent_details.is_audio_enabled = true;
  return s;
}

inline boost::asio::awaitable<int> replace_live_state_task(core::LiveAgentState& live, core::AgentState given) {
  core::AgentState next(std::move(given));
  auto guard = co_await live.lock.write();
  core::AgentState::advance_revision(live.value, next);
  live.value = std::move(next);
  co_return 0;
}

// Replaces the test's live state from the test thread, as its writers do.
inline void set_live_state(core::LiveAgentState& live, core::AgentState state) {
  test::run_async(replace_live_state_task(live, std::move(state)));
}

struct SeenFrame {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t per_channel = 0;
};

class RecordingSink final : public FrameSink {
 public:
  // The *_at_once modes answer through capture_frame_now, as the native
  // source does.
  enum class Mode { take, refuse, stall, take_at_once, refuse_at_once };
  explicit RecordingSink(Mode mode = Mode::take) : mode_(mode) {}

  boost::asio::awaitable<Result<>> capture_frame(const rtc::AudioFrame& frame) override {
    record(frame);
    if (mode_ == Mode::refuse) co_return fail("frame rate differs from the source's");
    // Stalls until the caller gives up on it.
    if (mode_ == Mode::stall) co_await never_.cancelled();
    co_return Result<>{};
  }

  std::optional<Result<>> capture_frame_now(const rtc::AudioFrame& frame) override {
    if (mode_ != Mode::take_at_once && mode_ != Mode::refuse_at_once) return std::nullopt;
    record(frame);
    if (mode_ == Mode::refuse_at_once) return fail("frame rate differs from the source's");
    return Result<>{};
  }

  std::vector<SeenFrame> frames() const {
    std::lock_guard g(mutex_);
    return frames_;
  }
  std::size_t count() const {
    std::lock_guard g(mutex_);
    return frames_.size();
  }

 private:
  void record(const rtc::AudioFrame& frame) {
    std::lock_guard g(mutex_);
    frames_.push_back(SeenFrame{
        {frame.data.begin(), frame.data.end()}, frame.sample_rate, frame.num_channels, frame.samples_per_channel});
  }

  Mode mode_;
  async::CancelToken never_;
  mutable std::mutex mutex_;
  std::vector<SeenFrame> frames_;
};

// A connected room that records what is published on it.
class PublishingRoom final : public LiveKitRoom {
 public:
  std::string name() const override { return "room-1"; }
  std::string local_identity() const override { return "agent-1"; }
  std::string local_name() const override { return "Agent 1"; }
  boost::asio::awaitable<RoomResult<std::string>> publish_audio_track(
      std::string name, std::shared_ptr<tl::rtc::AudioSource> source) override {
    track_name = name;
    source_rate = source->sample_rate();
    source_channels = source->num_channels();
    if (on_publish) on_publish();
    if (refusal) co_return std::unexpected(room::RoomError::internal(*refusal));
    co_return std::string("TR_mic");
  }
  boost::asio::awaitable<RoomResult<>> unpublish_track(std::string) override { co_return RoomResult<>{}; }
  boost::asio::awaitable<RoomResult<>> close() override { co_return RoomResult<>{}; }

  std::optional<std::string> refusal;
  std::function<void()> on_publish;
  std::string track_name;
  std::uint32_t source_rate = 0, source_channels = 0;
};

class CountingHooks final : public LiveKitPlatformHooks {
 public:
  void on_status_changed(const LiveKitStatus& status) override {
    std::lock_guard g(mutex_);
    seen_.push_back(status);
  }
  boost::asio::awaitable<Result<>> check_microphone_permission() override { co_return Result<>{}; }

  std::vector<LiveKitStatus> seen() const {
    std::lock_guard g(mutex_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard g(mutex_);
    return seen_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LiveKitStatus> seen_;
};

// Drives `body` on a single-thread runtime, as the manager thread does.
inline void run_local(boost::asio::awaitable<void> body) {
  auto rt = tl::async::SingleThreadRuntime::build();
  ASSERT_TRUE(rt);
  auto r = (*rt)->block_on(std::move(body));
  ASSERT_TRUE(r) << r.error().full();
}

// Waits on the runtime (the pump runs meanwhile) until `done` holds.
inline boost::asio::awaitable<bool> until(std::function<bool()> done,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = tl::async::Clock::now() + limit;
  while (!done()) {
    if (tl::async::Clock::now() > end) co_return false;
    co_await tl::async::sleep(std::chrono::milliseconds(1));
  }
  co_return true;
}

}  // namespace tl::audio::testing
