#pragma once
// The one waiting mechanism under every primitive of this folder.
//
// A primitive keeps its state in a WaitCore (shared by its handles and by its
// parked waiters) and parks coroutines on WaitLists inside it. Waking a waiter
// only posts its completion to the waiter's own executor, so any thread may
// wake (foreign threads included); cancellation arrives on the waiter's
// strand, where asio emits it.
//
// A wake carries a token. For handoff primitives the token is something the
// waker already gave away (the lock, a permit); when the woken coroutine turns
// out to be cancelled before it resumes, the core's on_abandoned gives it back,
// so a race or a timeout never leaks a lock or swallows a notification.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace tl::async {

namespace asio = boost::asio;

namespace detail {

class WaitCore;

// Returned by a try_now callback to park the caller instead of completing.
inline constexpr int kPark = -1;

// Waiters parked on one condition of a WaitCore, oldest first. Every member
// must be called with the owning core's mutex held.
class WaitList {
 public:
  struct Node;

  WaitList();
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }
  // Tag the oldest waiter parked with; the list must not be empty.
  int front_tag() const;
  // Completes the oldest waiter with `token`; false when nobody waits.
  bool wake_one(int token);
  // Completes every waiter with `token`; returns how many there were.
  std::size_t wake_all(int token);

 private:
  friend class WaitCore;
  friend asio::awaitable<int> park(WaitCore&, WaitList&, int, std::function<int()>);
  std::list<std::shared_ptr<Node>> nodes_;
};

// Shared state of one primitive. Derived cores add their fields, all guarded
// by `mutex`. Always created through std::make_shared: parked waiters keep the
// core alive through shared_from_this.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  virtual ~WaitCore();
  std::mutex mutex;

  // Under `mutex`: a waiter parked on `list` with `tag` was cancelled and has
  // left the list (a writer leaving a lock queue may let readers in).
  virtual void on_cancelled(WaitList& list, int tag) {}
  // Under `mutex`: a waiter was handed `token` but its coroutine was cancelled
  // before it could use it; give back what the token granted.
  virtual void on_abandoned(WaitList& list, int tag, int token) {}

  // Used by the cancellation path of park(); not for primitives.
  void cancel_waiter(WaitList& list, const std::shared_ptr<WaitList::Node>& node);
};

// Parks the calling coroutine on `list`. `try_now` runs under the core's mutex
// when the wait starts: a token >= 0 completes the wait with that token as if
// woken, kPark parks. Returns the token of the wake.
// Throws boost::system::system_error(operation_aborted) when the calling
// coroutine is cancelled (the parked waiter is removed; a token it had already
// received goes to on_abandoned first).
asio::awaitable<int> park(WaitCore& core, WaitList& list, int tag, std::function<int()> try_now);

// The error every cancelled wait of this folder throws.
[[noreturn]] void throw_cancelled();

}  // namespace detail
}  // namespace tl::async
