#pragma once
// The running sound check: a time-limited request from the Engine to stream
// the microphone on the agent's channel. One process-wide record behind a
// plain mutex that every operation takes for its whole run. It is changed
// only through the stream scope's operations, under the scope's lock (taken
// first), so what the scope reads of it holds while the scope is locked.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/live_kit_command_sender.hpp"
#include "audio/stream_key.hpp"
#include "core/records/sound_check_notice.hpp"
#include "platform/async/task_group.hpp"

namespace tl::audio {

class StreamScopeCell;

struct SoundCheckSession {
  std::string av_channel_id;
  std::optional<std::string> sound_check_id;

  bool operator==(const SoundCheckSession&) const = default;
};

struct SoundCheckPlan {
  std::string av_channel_id;
  std::optional<std::string> sound_check_id;
  std::int64_t ends_at = 0;  // milliseconds since 1970
  // Time left when the plan was made.
  std::chrono::milliseconds duration{0};
  // Whether this start should publish audio.
  bool publish = false;
};

// What ending a sound check asks of the stream. Only StopStream stops it.
enum class SoundCheckEnd { LeaveStream = 0, StopStream = 1, NotEnded = 2 };

struct SoundCheckState {
  std::optional<SoundCheckSession> session;
  std::int64_t ends_at = 0;

  bool operator==(const SoundCheckState&) const = default;
};

class SoundCheck {
 public:
  // A plan when the notice is for `channel` and ends after `now_ms`; the plan
  // does not publish while an event holds the microphone or for a repeat of
  // the running sound check.
  std::optional<SoundCheckPlan> begin(const core::SoundCheckStartNotice& notice, const std::string& channel,
                                      std::int64_t now_ms);
  void clear();
  void mark_event_stream();
  // Cleared by the event end handling.
  void clear_event_stream();
  bool event_stream() const;
  std::optional<SoundCheckState> current() const;
  SoundCheckEnd end_if_session(const core::SoundCheckStopNotice& notice, const std::string& channel);
  SoundCheckEnd end_if_unchanged(const SoundCheckPlan& plan, const std::string& channel);

 private:
  SoundCheckEnd take_session_locked(const std::string& channel);

  mutable std::mutex mutex_;
  std::optional<SoundCheckSession> session_;
  std::int64_t ends_at_ = 0;
  bool event_stream_ = false;
};

// Wall-clock milliseconds since 1970; 0 before 1970.
std::int64_t unix_time_ms();

// With a lease (the stream scope's answer to a sound check's end): EndStream
// with it. Called once the scope's lock is released. A closed command channel
// is warned about and the command dropped.
void end_sound_check_stream(std::optional<StreamLease> lease, const LiveKitCommandSender& commands);

// The automatic stop itself: sleeps for `duration`, then ends the sound check
// of `plan` if the key is still the live one and the scope's.
boost::asio::awaitable<void> sound_check_auto_stop(StreamKey key, SoundCheckPlan plan,
                                                   std::chrono::milliseconds duration, LiveKitCommandSender commands,
                                                   std::shared_ptr<core::LiveAgentState> live,
                                                   std::shared_ptr<StreamScopeCell> streams);

// Starts the automatic stop as a task of `daemon_tasks` (a group on the
// daemon's runtime): after `duration`, if the key is still the live one and
// the scope's, the sound check of `plan` is ended (unless it was replaced,
// extended or stopped meanwhile). Nothing waits for it; the group ends it at
// shutdown.
void start_sound_check(SoundCheckPlan plan, std::chrono::milliseconds duration, StreamKey key,
                       LiveKitCommandSender commands, std::shared_ptr<core::LiveAgentState> live,
                       std::shared_ptr<StreamScopeCell> streams, async::TaskGroup& daemon_tasks);

}  // namespace tl::audio
