#pragma once
// with_cancel_grace(grace, op): a cancellation of the caller reaches `op`
// only `grace` later (on the runtime's clock). For an operation a peer may
// already be acting on, such as an upgrade request on its way to a server
// that takes it as a join: if it finishes within that while, the caller gets
// its value and can end what it opened properly instead of dropping it; if
// not, it is cancelled then, and the caller gets what it threw
// (operation_aborted, or its own failure).
//
// A value that comes after the caller was cancelled is an operation that
// finished before the cancellation took effect: the caller's cancellation
// state still records it, so its next wait throws unless it resets that
// state first. A caller cancelled before the call gets operation_aborted and
// `op` never starts.
//
// Include only where used: it instantiates co_spawn.

#include "platform/async/cancel_token.hpp"
#include "platform/async/race.hpp"
#include "platform/async/timer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <type_traits>
#include <utility>

namespace tl::async {

namespace detail {

// Sits in the caller's cancellation slot while the operation runs: the
// caller giving up starts the grace instead of reaching the operation.
// Not an aggregate: GCC 12 may destroy an aggregate built in a coroutine
// twice, and this one holds a shared state.
class StartGrace {
 public:
  explicit StartGrace(CancelToken gave_up) : gave_up_(std::move(gave_up)) {}
  void operator()(asio::cancellation_type_t) const { gave_up_.cancel(); }

 private:
  CancelToken gave_up_;
};

inline asio::awaitable<void> cut_off_after_grace(CancelToken gave_up, Clock::duration grace) {
  co_await gave_up.cancelled();
  co_await sleep(grace);
  throw boost::system::system_error(asio::error::operation_aborted);
}

template <class T>
asio::awaitable<T> run_with_grace(asio::awaitable<T> op, CancelToken gave_up, Clock::duration grace) {
  auto cut_off = cut_off_after_grace(std::move(gave_up), grace);
  auto r = co_await race(std::move(op), std::move(cut_off));
  // The cut-off only ever ends by throwing, which race rethrows.
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(r));
}

}  // namespace detail

template <class T>
asio::awaitable<T> with_cancel_grace(Clock::duration grace, asio::awaitable<T> op) {
  CancelToken gave_up;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) caller.emplace<detail::StartGrace>(gave_up);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The operation's own slot is bound to a signal nobody emits: it hears of
  // the caller's cancellation only through the cut-off, once the grace is
  // over.
  asio::cancellation_signal shield;
  auto work = asio::co_spawn(ex, detail::run_with_grace(std::move(op), gave_up, grace),
                             asio::bind_cancellation_slot(shield.slot(), asio::use_awaitable));
  co_return co_await std::move(work);
}

}  // namespace tl::async
