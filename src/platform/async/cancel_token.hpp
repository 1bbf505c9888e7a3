#pragma once
// CancelToken: a shared "please stop" flag that tasks can also wait for.
// Copies share one state; cancel() is final and wakes every waiter.
//
// A child token is cancelled together with its parent (at once when the
// parent already is), while cancelling the child leaves the parent alone: a
// room's audio tasks stop with the room, but stopping the audio keeps the
// room. The parent holds its children weakly, so a dropped child costs
// nothing.
//
// Threading: every member is safe from any thread; cancelled() is awaited
// from a coroutine and throws operation_aborted when the waiter itself is
// cancelled; wait_blocking() is for plain threads of ours, never a runtime's.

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
  // Blocks the calling thread until cancel() has been called.
  void wait_blocking() const;
  // A new token cancelled whenever this one is.
  CancelToken child() const;

 private:
  explicit CancelToken(std::shared_ptr<detail::CancelCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::CancelCore> core_;
};

}  // namespace tl::async
