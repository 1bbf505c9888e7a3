#pragma once
// The cancellation signal of a stream lease: fired once, from any thread;
// tasks can check it or wait for it, and a wait can itself be cancelled.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tl::audio {

class LeaseSignal : public std::enable_shared_from_this<LeaseSignal> {
 public:
  void fire();
  bool fired() const;
  // Completes once fired (at once when it already was), or when the awaiting
  // operation is cancelled.
  boost::asio::awaitable<void> wait();

 private:
  friend struct LeaseWaitAccess;
  std::uint64_t add_waiter(std::function<void()> wake);
  // True when the waiter was still registered (and is now removed).
  bool remove_waiter(std::uint64_t id);

  mutable std::mutex mu_;
  bool fired_ = false;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> waiters_;
};

}  // namespace tl::audio
