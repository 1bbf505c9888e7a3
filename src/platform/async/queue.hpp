#pragma once
// Queue<T>: an unbounded multi-producer multi-consumer queue.
//
// push never waits and works from any thread (GStreamer, PortAudio and curl
// callbacks push here and nothing else). Once the queue is closed (close() on
// either end, every Sender dropped, or every Receiver dropped) push hands the
// value back in Closed<T>. Receivers get what was queued before the close and
// then nullopt; when every Receiver is gone the queued values are dropped.
//
// Threading: every member is safe from any thread; recv() is awaited from a
// coroutine and throws operation_aborted when cancelled, taking nothing.

#include "platform/async/channel_core.hpp"

#include <limits>
#include <memory>
#include <utility>
#include <variant>

namespace tl::async {

template <class T>
class Queue {
 public:
  using Receiver = detail::Receiver<T>;

  class Sender : public detail::SenderBase<T> {
   public:
    using detail::SenderBase<T>::SenderBase;
    std::expected<void, Closed<T>> push(T value) const {
      bool full = false;
      return this->core_->try_push(value, full);
    }
    // Lets an item still queued take `value` in, so that an owner folds a
    // value into an older one it supersedes while nobody has read that yet.
    // `fold(item, value)` runs under the queue's lock for the items from the
    // newest back: FoldStep::folded when the item took `value` (which it may
    // leave moved from), pass to offer `value` to the item before, stop to
    // end there. True when an item took it; false (value untouched) when none
    // did, the queue is closed or holds fewer than `from_queued` items (a
    // reader that keeps up sees every value as it was made): the caller then
    // pushes. A weighed queue weighs the item that took it again.
    template <class Fold>
    bool fold_back(T& value, Fold fold, std::size_t from_queued = 0) const {
      return this->core_->fold_back(value, fold, from_queued);
    }
  };

  static std::pair<Sender, Receiver> create() {
    auto core = std::make_shared<detail::ChannelCore<T>>(std::numeric_limits<std::size_t>::max());
    return {Sender(core), Receiver(core)};
  }

  // A queue whose senders can read the load of what is queued (Sender::load),
  // each item weighing `weigh(item)`; so an owner bounds what a peer can make
  // it hold without the queue refusing anything itself. `weigh` runs under
  // the queue's lock, once as an item is queued (and again after the item
  // took a value in, Sender::fold_back).
  static std::pair<Sender, Receiver> create(std::function<std::size_t(const T&)> weigh) {
    auto core = std::make_shared<detail::ChannelCore<T>>(std::numeric_limits<std::size_t>::max());
    core->weigh = std::move(weigh);
    return {Sender(core), Receiver(core)};
  }
};

// Channel<T>: the bounded form. send waits for room; try_send never waits and
// reports a full channel by handing the value back.
template <class T>
class Channel {
 public:
  using Receiver = detail::Receiver<T>;

  struct Full {
    T value;
  };
  using TrySendError = std::variant<Full, Closed<T>>;

  class Sender : public detail::SenderBase<T> {
   public:
    using detail::SenderBase<T>::SenderBase;
    asio::awaitable<std::expected<void, Closed<T>>> send(T value) const { return this->core_->send(std::move(value)); }
    std::expected<void, TrySendError> try_send(T value) const {
      bool full = false;
      auto r = this->core_->try_push(value, full);
      if (!r) return std::unexpected(TrySendError{std::move(r.error())});
      if (full) return std::unexpected(TrySendError{Full{std::move(value)}});
      return {};
    }
  };

  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace tl::async
