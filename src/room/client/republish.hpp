#pragma once
// After the engine restarted, the server has forgotten what we published:
// every local track is unpublished and published again with its old options,
// all at once. A track that cannot be republished is logged and the others go
// on; once every one has ended, the subscription permissions are sent again
// and the room is Connected (Reconnected is reported either way).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/task_group.hpp"
#include "room/client/sid.hpp"

namespace tl::room {

// The local participant and the room as a republish uses them.
template <class L>
concept Republisher = requires(L& l, const L& cl, const typename L::Publication& pub, const typename L::Track& track,
                               const typename L::Options& options, std::string sid) {
  { cl.track_of(pub) } -> std::same_as<std::optional<typename L::Track>>;
  { cl.sid_of(pub) } -> std::convertible_to<std::string>;
  { cl.options_of(pub) } -> std::same_as<typename L::Options>;
  { cl.track_name(track) } -> std::convertible_to<std::string>;
  // Its result is not looked at.
  { l.unpublish(sid) } -> std::same_as<boost::asio::awaitable<void>>;
  // The new publication, or the error's text.
  { l.publish(track, options) }
      -> std::same_as<boost::asio::awaitable<std::expected<typename L::Publication, std::string>>>;
  // LocalTrackRepublished {track, old sid, new publication, participant}.
  l.republished(track, sid, pub);
  { l.send_subscription_permission() } -> std::same_as<boost::asio::awaitable<void>>;
  // Connected (result not used), then Reconnected.
  l.reconnected();
};

template <Republisher L>
boost::asio::awaitable<void> republish_track(L& room, typename L::Track track, typename L::Publication old) {
  std::string old_sid = room.sid_of(old);
  co_await room.unpublish(old_sid);
  auto options = room.options_of(old);
  auto published = co_await room.publish(track, options);
  if (published) {
    room.republished(track, old_sid, *published);
  } else {
    log::error(kRoomLog, "failed to republish track {} after rtc_engine restarted: {}", room.track_name(track),
               published.error());
  }
}

// `publications`: a copy of the local publications taken when the restart
// was reported. `room` must outlive the call.
template <Republisher L>
boost::asio::awaitable<void> republish_tracks(L& room, std::vector<typename L::Publication> publications) {
  auto ex = co_await boost::asio::this_coro::executor;
  async::TaskGroup group(ex, async::TaskGroup::Strands::shared);
  auto [ended_tx, ended] = async::Queue<std::monostate>::create();
  std::size_t started = 0;
  for (auto& publication : publications) {
    auto track = room.track_of(publication);
    if (!track) continue;  // nothing to send again
    auto one = [](L& room, typename L::Track track, typename L::Publication old,
                  async::Queue<std::monostate>::Sender ended) -> boost::asio::awaitable<void> {
      struct Report {
        async::Queue<std::monostate>::Sender& to;
        ~Report() { (void)to.push(std::monostate{}); }
      } report{ended};
      co_await republish_track(room, std::move(track), std::move(old));
    };
    if (group.spawn("republish_track_task", one(room, std::move(*track), publication, ended_tx))) ++started;
  }
  for (std::size_t i = 0; i < started; ++i) (void)co_await ended.recv();
  co_await group.close(std::chrono::seconds(1));
  co_await room.send_subscription_permission();
  room.reconnected();
}

}  // namespace tl::room
