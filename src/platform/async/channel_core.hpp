#pragma once
// Shared state of Queue (unbounded) and Channel (bounded). Not for direct use.

#include "platform/async/closed.hpp"
#include "platform/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace tl::async {

// What a queued item does with a value offered to it (Queue::fold_back).
enum class FoldStep {
  folded,  // it took the value in
  pass,    // the value may go ahead of it: offer it to the item before
  stop,    // the value stays behind it
};

}  // namespace tl::async

namespace tl::async::detail {

// Wakes here are hints: the woken side takes the value itself under the
// mutex, so a receiver cancelled between wake and resume loses nothing.
template <class T>
class ChannelCore : public WaitCore {
 public:
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}

  std::deque<T> items;
  std::size_t capacity;
  // The load of what is queued, as the owner weighs an item (Queue::create
  // with a weight); stays 0 without one.
  std::function<std::size_t(const T&)> weigh;
  std::size_t load = 0;
  // With a weight: each queued item's, as it was weighed, so an item is
  // weighed once (and again only when it took a value in).
  std::deque<std::size_t> weights;
  bool closed = false;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList recv_waiters;
  WaitList send_waiters;
  std::condition_variable blocking_recv;  // for receivers on plain threads

  void on_abandoned(WaitList& list, int, int) override { list.wake_one(0); }

  // Under mutex. Returns the items to destroy outside the lock.
  std::deque<T> close_locked(bool drop_items) {
    closed = true;
    recv_waiters.wake_all(0);
    send_waiters.wake_all(0);
    blocking_recv.notify_all();
    std::deque<T> dropped;
    if (drop_items) {
      dropped.swap(items);
      weights.clear();
      load = 0;
    }
    return dropped;
  }

  std::expected<void, Closed<T>> try_push(T& value, bool& full) {
    full = false;
    std::lock_guard lock(mutex);
    if (closed) return std::unexpected(Closed<T>{std::move(value)});
    if (items.size() >= capacity) {
      full = true;
      return {};
    }
    if (weigh) {
      weights.push_back(weigh(value));
      load += weights.back();
    }
    items.push_back(std::move(value));
    recv_waiters.wake_one(0);
    blocking_recv.notify_one();
    return {};
  }

  // Offers `value` to the queued items from the newest back until one takes
  // it (its weight is then taken again) or `fold` says to stop; nothing
  // while fewer than `from_queued` are queued.
  template <class Fold>
  bool fold_back(T& value, Fold& fold, std::size_t from_queued) {
    std::lock_guard lock(mutex);
    if (closed || items.size() < from_queued) return false;
    for (std::size_t i = items.size(); i-- > 0;) {
      switch (fold(items[i], value)) {
        case FoldStep::folded:
          if (weigh) {
            const std::size_t now = weigh(items[i]);
            load = load - weights[i] + now;
            weights[i] = now;
          }
          return true;
        case FoldStep::pass: continue;
        case FoldStep::stop: return false;
      }
    }
    return false;
  }

  std::expected<T, RecvError> try_pop_locked() {
    if (!items.empty()) {
      T v = std::move(items.front());
      items.pop_front();
      if (weigh) {
        load -= weights.front();
        weights.pop_front();
      }
      send_waiters.wake_one(0);
      return v;
    }
    return std::unexpected(closed ? RecvError::closed : RecvError::empty);
  }

  asio::awaitable<std::optional<T>> recv() {
    auto keep = shared_from_this();  // the handle may go while we wait
    for (;;) {
      {
        std::lock_guard lock(mutex);
        auto r = try_pop_locked();
        if (r) co_return std::move(*r);
        if (r.error() == RecvError::closed) co_return std::nullopt;
      }
      co_await park(*this, recv_waiters, 0, [this] { return (!items.empty() || closed) ? 0 : kPark; });
    }
  }

  asio::awaitable<std::expected<void, Closed<T>>> send(T value) {
    auto keep = shared_from_this();
    for (;;) {
      bool full = false;
      auto r = try_push(value, full);
      if (!r || !full) co_return r;
      co_await park(*this, send_waiters, 0, [this] { return (closed || items.size() < capacity) ? 0 : kPark; });
    }
  }

  std::expected<T, RecvError> recv_blocking_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    blocking_recv.wait_until(lock, deadline, [this] { return !items.empty() || closed; });
    return try_pop_locked();
  }
};

// Receiving end shared by Queue and Channel. Copies share one stream: every
// value goes to exactly one receiver.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) { add(); }
  Receiver(const Receiver& o) : core_(o.core_) { add(); }
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Receiver() { release(); }

  // The next value; nullopt once the stream is closed and drained.
  // Cancellation-safe: a cancelled receive takes nothing.
  asio::awaitable<std::optional<T>> recv() { return core_->recv(); }
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(core_->mutex);
    return core_->try_pop_locked();
  }
  // For plain threads: waits up to the deadline (RecvError::empty on timeout).
  std::expected<T, RecvError> recv_blocking_until(std::chrono::steady_clock::time_point deadline) {
    return core_->recv_blocking_until(deadline);
  }
  // Refuses further sends; values already queued are still received.
  void close() {
    std::lock_guard lock(core_->mutex);
    core_->close_locked(false);
  }
  bool valid() const { return core_ != nullptr; }

 private:
  void add() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
  }
  void release() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->receivers == 0) dropped = core_->close_locked(true);
    }
    core_.reset();
  }
  std::shared_ptr<ChannelCore<T>> core_;
};

// Sender bookkeeping shared by the two sending ends: the last sender gone
// closes the stream (receivers drain, then see the end).
template <class T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) { add(); }
  SenderBase(const SenderBase& o) : core_(o.core_) { add(); }
  SenderBase(SenderBase&& o) noexcept : core_(std::move(o.core_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~SenderBase() { release(); }

  // Closes the stream for everybody; queued values are still received.
  void close() const {
    std::lock_guard lock(core_->mutex);
    core_->close_locked(false);
  }
  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed;
  }
  bool valid() const { return core_ != nullptr; }
  // What is queued now: the number of items, and their weighed load.
  std::size_t queued() const {
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }
  std::size_t load() const {
    std::lock_guard lock(core_->mutex);
    return core_->load;
  }

 protected:
  std::shared_ptr<ChannelCore<T>> core_;

 private:
  void add() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void release() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    if (--core_->senders == 0) core_->close_locked(false);
  }
};

}  // namespace tl::async::detail
