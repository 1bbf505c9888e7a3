#pragma once
// After the engine restarted, the server has forgotten what we published:
// every track its owner means to publish is published again with its last
// options, all at once. The list comes from the owner's intent, not from the
// publications, which an earlier restart's republish may have left half done.
// A newer restart stops the republish of the one before; a track that cannot
// be published again is reported, and the others go on. Once every one has
// ended, the subscription permissions are sent again and the room is
// Connected (Reconnected is reported either way).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/cancel_token.hpp"
#include "platform/async/next_or_stop.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/task_group.hpp"
#include "room/client/sid.hpp"

namespace tl::room {

// The local participant and the room as a republish uses them.
template <class L>
concept Republisher = requires(L& l, const L& cl, const typename L::Intent& intent, const typename L::Publication& pub,
                               const typename L::Track& track, const typename L::Options& options, std::string sid) {
  { cl.track_of(intent) } -> std::same_as<typename L::Track>;
  // The track's latest publication, also when a restart has taken it out.
  { cl.publication_of(intent) } -> std::same_as<typename L::Publication>;
  { cl.sid_of(pub) } -> std::convertible_to<std::string>;
  { cl.options_of(pub) } -> std::same_as<typename L::Options>;
  { cl.track_name(track) } -> std::convertible_to<std::string>;
  // Whether the publication is still among the room's.
  { cl.is_published(pub) } -> std::same_as<bool>;
  // Its result is not looked at.
  { l.unpublish(sid) } -> std::same_as<boost::asio::awaitable<void>>;
  // The new publication, or the error's text.
  {
    l.publish(track, options)
    } -> std::same_as<boost::asio::awaitable<std::expected<typename L::Publication, std::string>>>;
  // Records the new publication as the track's; false when its owner
  // unpublished the track meanwhile.
  { l.keep(track, pub) } -> std::same_as<bool>;
  // LocalTrackRepublished {track, old sid, new publication, participant}.
  l.republished(track, sid, pub);
  // LocalTrackRepublishFailed {track, old sid, error, participant}.
  l.republish_failed(track, sid, sid);
  { l.send_subscription_permission() } -> std::same_as<boost::asio::awaitable<void>>;
  // Connected (result not used), then Reconnected.
  l.reconnected();
};

template <Republisher L>
boost::asio::awaitable<void> republish_track(L& room, typename L::Intent given) {
  // Moved out at once: GCC 12 may destroy by-value coroutine parameters twice.
  typename L::Intent intent(std::move(given));
  auto track = room.track_of(intent);
  auto old = room.publication_of(intent);
  std::string old_sid = room.sid_of(old);
  // An interrupted republish may have taken it out already.
  if (room.is_published(old)) co_await room.unpublish(old_sid);
  auto options = room.options_of(old);
  auto published = co_await room.publish(track, options);
  if (!published) {
    log::error(log::target::room, "failed to republish track {} after rtc_engine restarted: {}", room.track_name(track),
               published.error());
    room.republish_failed(track, old_sid, published.error());
    co_return;
  }
  if (room.keep(track, *published)) {
    room.republished(track, old_sid, *published);
  } else {
    // Its owner unpublished it while this publish was on its way.
    co_await room.unpublish(room.sid_of(*published));
  }
}

// `tracks`: what the owner intends to publish, taken when the restart was
// reported. `stop` ends the republish where it stands (a newer restart, the
// room's close): no permissions, no Reconnected. `room` must outlive the call.
template <Republisher L>
boost::asio::awaitable<void> republish_tracks(L& room, std::vector<typename L::Intent> tracks_in,
                                              async::CancelToken stop_in) {
  std::vector<typename L::Intent> tracks(std::move(tracks_in));
  const async::CancelToken stop(std::move(stop_in));
  auto ex = co_await boost::asio::this_coro::executor;
  async::TaskGroup group(ex, async::TaskGroup::Strands::shared);
  auto [ended_tx, ended] = async::Queue<std::monostate>::create();
  std::size_t started = 0;
  for (auto& intent : tracks) {
    auto one = [](L& room, typename L::Intent intent,
                  async::Queue<std::monostate>::Sender ended) -> boost::asio::awaitable<void> {
      struct Report {
        async::Queue<std::monostate>::Sender& to;
        ~Report() { (void)to.push(std::monostate{}); }
      } report{ended};
      co_await republish_track(room, std::move(intent));
    };
    if (group.spawn("republish_track_task", one(room, std::move(intent), ended_tx))) ++started;
  }
  std::size_t done = 0;
  while (done < started) {
    auto next = co_await async::next_or_stop(ended, stop);
    if (!next) break;
    ++done;
  }
  if (done < started) {
    // The tasks are ended before `room` can go.
    co_await group.close(std::chrono::seconds(0));
    co_return;
  }
  co_await group.close(std::chrono::seconds(1));
  co_await room.send_subscription_permission();
  room.reconnected();
}

}  // namespace tl::room
