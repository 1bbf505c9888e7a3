#pragma once
// Hands a coroutine to a runtime that another thread drives, and blocks the
// benchmark's thread until it has finished.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <utility>

#include "platform/async/runtime.hpp"

namespace tl::bench {

// The result travels in an optional: the future needs a default value.
template <class T>
T run(tl::async::SingleThreadRuntime& rt, boost::asio::awaitable<T> work) {
  auto wrapped = [](boost::asio::awaitable<T> w) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(w);
  };
  return std::move(*boost::asio::co_spawn(rt.executor(), wrapped(std::move(work)), boost::asio::use_future).get());
}
inline void run(tl::async::SingleThreadRuntime& rt, boost::asio::awaitable<void> work) {
  boost::asio::co_spawn(rt.executor(), std::move(work), boost::asio::use_future).get();
}

}  // namespace tl::bench
