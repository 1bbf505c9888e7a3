#pragma once
// Notify: wakes waiting tasks without carrying data.
//
// notify_one wakes the oldest waiter; with nobody waiting it stores one permit
// (permits do not add up) that the next notified() consumes at once.
// notify_waiters wakes everybody waiting at that moment and stores nothing.
// A waiter woken by notify_one that is cancelled before it resumes passes the
// notification on, so a timeout racing a notify never swallows it.
//
// To look at state and then wait without missing a notify_waiters in between,
// take a ticket first: notified(ticket) completes at once when notify_waiters
// ran after prepare().
//
// Threading: every member is safe from any thread, foreign threads included
// (waking only posts to the waiter's executor). notified() is awaited from a
// coroutine and throws operation_aborted when cancelled.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace tl::async {

namespace asio = boost::asio;

namespace detail {
class NotifyCore;
}

class Notify {
 public:
  struct Ticket {
    std::uint64_t generation;
  };

  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  Ticket prepare() const;
  asio::awaitable<void> notified();
  asio::awaitable<void> notified(Ticket ticket);

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace tl::async
