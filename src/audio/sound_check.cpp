#include "audio/sound_check.hpp"

#include <algorithm>
#include <chrono>

#include "audio/stream_scope.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/timer.hpp"

namespace asio = boost::asio;

namespace tl::audio {

namespace {

bool same_session(const std::optional<SoundCheckSession>& session, std::int64_t session_ends_at,
                  const std::string& channel, const std::optional<std::string>& id, std::int64_t ends_at) {
  return session && session_ends_at == ends_at && session->av_channel_id == channel && session->sound_check_id == id;
}

// The sleep of a far-future end is cut to what the steady clock can represent;
// such a stop never comes in practice, and the unclamped value would wrap.
async::Clock::duration sleep_length(std::chrono::milliseconds duration) {
  constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(async::Clock::duration::max()) / 2;
  return std::clamp(duration, std::chrono::milliseconds(0), longest);
}

}  // namespace

asio::awaitable<void> sound_check_auto_stop(StreamKey key_in, SoundCheckPlan plan_in,
                                            std::chrono::milliseconds duration, LiveKitCommandSender commands_in,
                                            std::shared_ptr<core::LiveAgentState> live_in,
                                            std::shared_ptr<StreamScopeCell> streams_in) {
  // Parameters are moved out at once: GCC 12 may destroy them a second time.
  StreamKey key(std::move(key_in));
  SoundCheckPlan plan(std::move(plan_in));
  LiveKitCommandSender commands(std::move(commands_in));
  std::shared_ptr<core::LiveAgentState> live(std::move(live_in));
  std::shared_ptr<StreamScopeCell> streams(std::move(streams_in));
  co_await async::sleep(sleep_length(duration));
  // A named copy: GCC 12 destroys a copy made inside co_await twice.
  StreamKey checked = key;
  bool current = co_await StreamKey::matches_current_state(*live, std::move(checked));
  if (!current) co_return;
  std::optional<StreamLease> lease;
  {
    auto scope = streams->lock();
    lease = scope->on_sound_check_expired(plan, key, streams->sound_check());
  }
  end_sound_check_stream(std::move(lease), commands);
}

std::optional<SoundCheckPlan> SoundCheck::begin(const core::SoundCheckStartNotice& notice, const std::string& channel,
                                                std::int64_t now_ms) {
  if (!notice.av_channel_id || *notice.av_channel_id != channel) return std::nullopt;
  std::int64_t end = notice.ends_at.value_or(0);
  std::int64_t remaining = 0;
  if (__builtin_sub_overflow(end, now_ms, &remaining) || remaining <= 0) return std::nullopt;

  std::lock_guard lock(mutex_);
  bool repeat = same_session(session_, ends_at_, *notice.av_channel_id, notice.sound_check_id, end);
  session_ = SoundCheckSession{*notice.av_channel_id, notice.sound_check_id};
  ends_at_ = end;
  return SoundCheckPlan{*notice.av_channel_id, notice.sound_check_id, end, std::chrono::milliseconds(remaining),
                        !(event_stream_ || repeat)};
}

void SoundCheck::clear() {
  std::lock_guard lock(mutex_);
  session_.reset();
  event_stream_ = false;
}

void SoundCheck::mark_event_stream() {
  std::lock_guard lock(mutex_);
  event_stream_ = true;
}

void SoundCheck::clear_event_stream() {
  std::lock_guard lock(mutex_);
  event_stream_ = false;
}

bool SoundCheck::event_stream() const {
  std::lock_guard lock(mutex_);
  return event_stream_;
}

std::optional<SoundCheckState> SoundCheck::current() const {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  return SoundCheckState{session_, ends_at_};
}

SoundCheckEnd SoundCheck::end_if_session(const core::SoundCheckStopNotice& notice, const std::string& channel) {
  std::lock_guard lock(mutex_);
  if (!session_ || !notice.av_channel_id || *notice.av_channel_id != session_->av_channel_id)
    return SoundCheckEnd::NotEnded;
  // An absent id on either side matches any sound check.
  if (notice.sound_check_id && session_->sound_check_id && *notice.sound_check_id != *session_->sound_check_id)
    return SoundCheckEnd::NotEnded;
  return take_session_locked(channel);
}

SoundCheckEnd SoundCheck::end_if_unchanged(const SoundCheckPlan& plan, const std::string& channel) {
  std::lock_guard lock(mutex_);
  if (!same_session(session_, ends_at_, plan.av_channel_id, plan.sound_check_id, plan.ends_at))
    return SoundCheckEnd::NotEnded;
  return take_session_locked(channel);
}

SoundCheckEnd SoundCheck::take_session_locked(const std::string& channel) {
  if (!session_) return SoundCheckEnd::NotEnded;
  SoundCheckSession ended = std::move(*session_);
  session_.reset();
  return !event_stream_ && ended.av_channel_id == channel ? SoundCheckEnd::StopStream : SoundCheckEnd::LeaveStream;
}

std::int64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

void end_sound_check_stream(std::optional<StreamLease> lease, const LiveKitCommandSender& commands) {
  if (!lease) return;
  LiveKitCommand end{LiveKitCommand::EndStream{std::move(*lease)}};
  if (!commands.push(std::move(end)))
    log::warn(log::target::core_sound_check, "Audio controller unavailable while ending sound check");
}

void start_sound_check(SoundCheckPlan plan, std::chrono::milliseconds duration, StreamKey key,
                       LiveKitCommandSender commands, std::shared_ptr<core::LiveAgentState> live,
                       std::shared_ptr<StreamScopeCell> streams, async::TaskGroup& daemon_tasks) {
  // Nobody waits for it: a stale key or a changed sound check makes it end
  // without effect when it wakes.
  daemon_tasks.spawn("sound-check-auto-stop",
                     sound_check_auto_stop(std::move(key), std::move(plan), duration, std::move(commands),
                                           std::move(live), std::move(streams)));
}

}  // namespace tl::audio
