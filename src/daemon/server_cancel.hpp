#pragma once
// Whether the calling task was asked to stop. A server's accept ends with an
// error when its task is cancelled; that is the stop, not a failing socket,
// and must not be logged as one.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace tl::daemon {

inline boost::asio::awaitable<bool> server_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace tl::daemon
