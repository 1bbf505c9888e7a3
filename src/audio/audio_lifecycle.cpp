#include "audio/audio_lifecycle.hpp"

#include <optional>
#include <string>
#include <utility>

#include "audio/stream_scope.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/async/race.hpp"

namespace asio = boost::asio;

namespace tl::audio {

namespace {

asio::awaitable<bool> allowed_now(const AudioLifecycle& life) {
  core::AgentState snapshot = co_await life.live->snapshot();
  co_return streaming_allowed(snapshot);
}

void report_streaming_stopped(const AudioLifecycle& life) {
  life.status->update(*life.hooks, [](LiveKitStatus& s) { s.streaming_audio = false; });
}

void report_room_gone(const AudioLifecycle& life) {
  life.status->update(*life.hooks, [](LiveKitStatus& s) {
    s.connected = false;
    s.streaming_audio = false;
    s.room_name.reset();
    s.participant_identity.reset();
    s.participant_name.reset();
  });
}
}  // namespace

asio::awaitable<void> stop_audio_task(async::JoinHandle<void>& slot, const LiveKitLimits& limits) {
  async::JoinHandle<void> task = std::exchange(slot, {});
  if (!task.valid()) co_return;
  auto joined = task.join();
  auto bounded = async::with_timeout(limits.audio_task, std::move(joined));
  auto outcome = co_await std::move(bounded);
  if (outcome) co_return;
  // A cancelled join took nothing, so the task can be awaited again.
  task.abort();
  co_await task.join();
}

asio::awaitable<void> unpublish_audio(ActiveRoom& room, const AudioLifecycle& life) {
  room.audio_tasks.token.cancel();
  co_await stop_audio_task(room.audio_tasks.pump, life.limits);
  co_await stop_audio_task(room.audio_tasks.supervisor, life.limits);

  std::optional<std::string> sid = room.published_sid.take();
  if (sid) {
    auto request = room.room->unpublish_track(std::move(*sid));
    auto bounded = async::with_timeout(life.limits.unpublish, std::move(request));
    auto outcome = co_await std::move(bounded);
    // The room error itself is not logged: the line says what follows.
    if (!outcome || !*outcome) {
      log::error(log::target::core_livekit, "Unable to unpublish audio; closing room");
      room.room_token.cancel();
    }
  }
  report_streaming_stopped(life);
}

asio::awaitable<void> restart_room_audio(AudioStarter& starter, ActiveRoom& room, const AudioLifecycle& life,
                                         bool suspended) {
  if (suspended || !room.audio_wanted) {
    co_await unpublish_audio(room, life);
    co_return;
  }
  if (!co_await allowed_now(life)) {
    co_await unpublish_audio(room, life);
    co_return;
  }

  std::optional<std::string> device = room.device.preference();
  auto start = starter.start(room, std::move(device), life.status, life.hooks);
  auto bounded = async::with_timeout(life.limits.audio_start, std::move(start));
  // A room on its way out (stopped agent, server gone) needs no microphone.
  auto closing = room.room_token.cancelled();
  auto first = async::race(std::move(bounded), std::move(closing));
  auto outcome = co_await std::move(first);
  bool started = false;
  if (outcome.index() == 0) {
    const auto& answered = std::get<0>(outcome);
    if (!answered) room.room_token.cancel();
    started = answered && *answered;
  }

  if (!started) {
    // A room without its microphone is of no use, unless audio is simply not
    // allowed right now (muted): then the room stays and only audio is down.
    if (co_await allowed_now(life)) room.room_token.cancel();
    co_await unpublish_audio(room, life);
    co_return;
  }
  if (room.room_token.is_cancelled()) {
    co_await unpublish_audio(room, life);
    co_return;
  }
  if (!co_await allowed_now(life)) co_await unpublish_audio(room, life);
}

asio::awaitable<void> close_room(std::unique_ptr<ActiveRoom>& active_room, const AudioLifecycle& life) {
  std::unique_ptr<ActiveRoom> room = std::move(active_room);
  if (room) {
    room->room_token.cancel();
    co_await stop_audio_task(room->events_task, life.limits);
    co_await unpublish_audio(*room, life);
    auto close = room->room->close();
    auto bounded = async::with_timeout(life.limits.room_close, std::move(close));
    auto outcome = co_await std::move(bounded);
    // A close error means the room is gone already; nothing to add.
    if (!outcome) log::error(log::target::core_livekit, "LiveKit room close timed out");
    room.reset();
  }
  report_room_gone(life);
}

asio::awaitable<void> watch_room_events(async::CancelToken token_in, std::unique_ptr<RoomEventReceiver> events_in,
                                        PublishedSid published_in) {
  async::CancelToken token(std::move(token_in));
  std::unique_ptr<RoomEventReceiver> events(std::move(events_in));
  PublishedSid published(std::move(published_in));
  for (;;) {
    if (token.is_cancelled()) co_return;
    auto cancelled = token.cancelled();
    auto next = events->recv();
    auto first = co_await async::race(std::move(cancelled), std::move(next));
    if (first.index() == 0) co_return;
    const std::optional<RoomNotice>& notice = std::get<1>(first);
    if (!notice || notice->kind == RoomNotice::Kind::disconnected) {
      token.cancel();
      co_return;
    }
    if (notice->kind == RoomNotice::Kind::track_republished) {
      published.follow(notice->old_sid, notice->new_sid);
    } else if (notice->kind == RoomNotice::Kind::track_lost && published.is(notice->old_sid)) {
      // Left as it is, the room would report streaming while nobody hears us.
      log::error(log::target::core_livekit,
                 "Microphone could not be published again after a reconnection; closing room");
      token.cancel();
      co_return;
    }
  }
}

}  // namespace tl::audio
