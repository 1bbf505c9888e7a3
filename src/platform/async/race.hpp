#pragma once
// race and with_timeout: run operations side by side on the calling task's
// strand; the first to finish wins and the others are cancelled and waited
// for (their waits throw operation_aborted, which is swallowed here).
//
// Unlike asio's awaitable operator ||, which waits for the first *success*, a
// branch that throws also wins: its exception is rethrown at once, so an
// operation failing early under a 10 s limit is not reported as a timeout
// ten seconds later. Which branch wins when both finish in the same turn is
// whichever completion the strand runs first. A branch that ignores
// cancellation (a blocking call, a foreign library's wait) holds the race
// until it ends by itself.
//
// Include this header only where it is used: it instantiates asio's parallel
// groups and co_spawn.

#include "platform/async/timer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/expected.hpp"
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tl::async {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
template <class T>
asio::awaitable<std::optional<RaceValue<T>>> race_branch(asio::awaitable<T> a) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(a);
  }
}
}  // namespace detail

// Index 0 holds a's value, index 1 b's (std::monostate for void).
template <class A, class B>
asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race(asio::awaitable<A> a, asio::awaitable<B> b) {
  using Result = std::variant<RaceValue<A>, RaceValue<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, r0, e1, r1] = co_await asio::experimental::make_parallel_group(
                                     asio::co_spawn(ex, detail::race_branch(std::move(a)), asio::deferred),
                                     asio::co_spawn(ex, detail::race_branch(std::move(b)), asio::deferred))
                                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return Result(std::in_place_index<0>, std::move(*r0));
  }
  if (e1) std::rethrow_exception(e1);
  co_return Result(std::in_place_index<1>, std::move(*r1));
}

struct TimedOut {};

// The operation's value, or TimedOut when `limit` passed first (the
// operation was then cancelled and has ended).
template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(Clock::duration limit, asio::awaitable<T> op) {
  auto r = co_await race(std::move(op), sleep(limit));
  if (r.index() == 1) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

}  // namespace tl::async
