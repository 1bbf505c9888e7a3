#pragma once
// A single-threaded runtime driven by a thread of its own, as the agent runs
// the LiveKit manager's: the test thread hands it work with run() and waits
// for the result. The thread ends when the object does.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "platform/async/one_shot.hpp"
#include "platform/async/runtime.hpp"

namespace tl::test {

class RuntimeThread {
 public:
  RuntimeThread() : rt_(std::move(tl::async::SingleThreadRuntime::build().value())) {
    auto [tx, rx] = tl::async::OneShot<std::monostate>::create();
    stop_ = std::move(tx);
    runner_ = std::thread([this, rx = std::move(rx)]() mutable {
      auto main = [](tl::async::OneShot<std::monostate>::Receiver r) -> boost::asio::awaitable<void> {
        (void)co_await r.recv();
      };
      (void)rt_->block_on(main(std::move(rx)));
    });
  }
  RuntimeThread(const RuntimeThread&) = delete;
  RuntimeThread& operator=(const RuntimeThread&) = delete;
  ~RuntimeThread() {
    (void)stop_.send(std::monostate{});
    runner_.join();
  }

  // The result travels in an optional: the future needs a default value.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto wrapped = [](boost::asio::awaitable<T> w) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(w);
    };
    return std::move(*boost::asio::co_spawn(rt_->executor(), wrapped(std::move(work)), boost::asio::use_future).get());
  }
  void run(boost::asio::awaitable<void> work) {
    boost::asio::co_spawn(rt_->executor(), std::move(work), boost::asio::use_future).get();
  }

  boost::asio::any_io_executor executor() const { return rt_->executor(); }

 private:
  std::unique_ptr<tl::async::SingleThreadRuntime> rt_;
  tl::async::OneShot<std::monostate>::Sender stop_;
  std::thread runner_;
};

}  // namespace tl::test
