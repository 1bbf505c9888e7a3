#pragma once
// The loop of a long-lived task: "the next item from my queue or channel, or
// the stop signal". It never loses an item to the stop: a receive the stop
// cancels takes nothing, and an item already taken when the stop arrives in
// the same turn is returned, not dropped. Items still queued after the stop
// stay in the queue for the owner to drain or drop.
//
//   while (auto item = co_await next_or_stop(rx, group.stop_token())) handle(*item);
//
// Include only where used: it instantiates asio's parallel group.

#include "platform/async/cancel_token.hpp"
#include "platform/async/channel_core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace tl::async {

// The next item; nullopt once `stop` is raised or the stream is closed and
// drained. Throws operation_aborted when the caller itself is cancelled.
template <class T>
asio::awaitable<std::optional<T>> next_or_stop(detail::Receiver<T>& rx, const CancelToken& stop) {
  if (stop.is_cancelled()) co_return std::nullopt;
  // An item already queued needs no race (and a busy loop no parallel group
  // per item).
  if (auto ready = rx.try_recv()) co_return std::move(*ready);
  auto ex = co_await asio::this_coro::executor;
  auto item = rx.recv();
  auto stopped = stop.cancelled();
  auto [order, e_item, got, e_stop] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(item), asio::deferred),
                                                       asio::co_spawn(ex, std::move(stopped), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  // Whichever finished first, a receive that completed holds a taken item.
  if (!e_item) co_return std::move(got);
  if (!e_stop) co_return std::nullopt;
  std::rethrow_exception(e_item);
}

}  // namespace tl::async
