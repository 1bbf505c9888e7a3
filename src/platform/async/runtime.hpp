#pragma once
// The two runtimes of the process.
//
// MultiThreadRuntime: built once by the process entry. Worker threads run an
// io_context; the entry's thread blocks in block_on until the main coroutine
// ends. Shutdown (explicit or at destruction) stops the workers and drops the
// tasks still pending.
//
// SingleThreadRuntime: the runtime of one dedicated thread. Everything spawned
// on its executor ("local tasks") runs on the thread that calls block_on, and
// only while block_on runs.
//
// Foreign threads may post to either executor and wake primitives bound to
// it, but must stop doing so before the runtime is destroyed.

#include "base/failure.hpp"
#include "platform/async/spawn.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tl::async {

namespace detail {
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> main, std::optional<T>* out) {
  out->emplace(co_await std::move(main));
}
inline asio::awaitable<void> store_result(asio::awaitable<void> main, std::optional<std::monostate>* out) {
  co_await std::move(main);
  out->emplace();
}
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
}  // namespace detail

class MultiThreadRuntime {
 public:
  // `worker_threads` 0 means one per hardware thread. The failure carries the
  // system's text when a thread cannot be started.
  static Result<std::unique_ptr<MultiThreadRuntime>> build(std::size_t worker_threads = 0);
  ~MultiThreadRuntime();
  MultiThreadRuntime(const MultiThreadRuntime&) = delete;
  MultiThreadRuntime& operator=(const MultiThreadRuntime&) = delete;

  asio::any_io_executor executor() const;
  std::size_t worker_count() const;

  // Runs `main` as a task and blocks the calling thread (not a worker) until
  // it ends. An exception that escapes `main` is logged and returned as a
  // failure.
  template <class T>
  Result<T> block_on(asio::awaitable<T> main) {
    std::optional<detail::Stored<T>> out;
    if (Result<> r = run_main(detail::store_result(std::move(main), &out)); !r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*out);
    }
  }

  // Stops the workers and joins them; pending tasks never run again.
  void shutdown();

 private:
  struct Impl;
  explicit MultiThreadRuntime(std::unique_ptr<Impl> impl);
  Result<> run_main(asio::awaitable<void> main);
  std::unique_ptr<Impl> impl_;
};

class SingleThreadRuntime {
 public:
  static Result<std::unique_ptr<SingleThreadRuntime>> build();
  ~SingleThreadRuntime();
  SingleThreadRuntime(const SingleThreadRuntime&) = delete;
  SingleThreadRuntime& operator=(const SingleThreadRuntime&) = delete;

  asio::any_io_executor executor() const;

  // A local task: runs on the thread driving block_on.
  template <class T>
  JoinHandle<T> spawn_local(asio::awaitable<T> task, std::string name = "task") {
    return spawn(executor(), std::move(task), std::move(name));
  }

  // Drives this runtime on the calling thread until `main` ends; local tasks
  // run meanwhile. Tasks still pending afterwards resume at the next block_on
  // or are dropped with the runtime.
  template <class T>
  Result<T> block_on(asio::awaitable<T> main) {
    std::optional<detail::Stored<T>> out;
    if (Result<> r = run_main(detail::store_result(std::move(main), &out)); !r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*out);
    }
  }

 private:
  struct Impl;
  explicit SingleThreadRuntime(std::unique_ptr<Impl> impl);
  Result<> run_main(asio::awaitable<void> main);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tl::async
