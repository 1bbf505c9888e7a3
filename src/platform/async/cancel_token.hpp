#pragma once
// CancelToken: a shared "please stop" flag that tasks can also wait for.
// Copies share one state; cancel() is final and wakes every waiter.
//
// Threading: every member is safe from any thread; cancelled() is awaited
// from a coroutine and throws operation_aborted when the waiter itself is
// cancelled.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tl::async {

namespace asio = boost::asio;

namespace detail {
class CancelCore;
}

class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool is_cancelled() const;
  // Completes once cancel() has been called (at once if it already was).
  asio::awaitable<void> cancelled() const;

 private:
  std::shared_ptr<detail::CancelCore> core_;
};

}  // namespace tl::async
