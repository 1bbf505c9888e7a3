#pragma once
// Runs one coroutine to completion on a private io_context.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>

namespace tl::test {

// On `io`, for a task whose sockets or timers were made on that context.
template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  io.restart();
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_async(io, std::move(task));
}

}  // namespace tl::test
