#pragma once
// run_on(owner, work): runs `work` on the owner's executor (its strand) and
// hands the result, or what it threw, back to the awaiting coroutine on its
// own executor. The way to touch state another strand owns.
//
// Include only where used: it instantiates co_spawn.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace tl::async {

namespace asio = boost::asio;

template <class T>
asio::awaitable<T> run_on(asio::any_io_executor owner, asio::awaitable<T> work) {
  auto op = asio::co_spawn(std::move(owner), std::move(work), asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace tl::async
