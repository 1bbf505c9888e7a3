#pragma once
// Watch<T>: the latest value of something plus notification of its changes
// (close signals, exit reports, connection state).
//
// One Sender sets the value; any number of Receivers read it and wait for a
// version they have not seen. Values in between may be skipped: a receiver
// sees the latest one. When the Sender is gone, changed() reports false once
// the receiver has seen the last version.
//
// Threading: send, get and the handles work on any thread; changed() is
// awaited from a coroutine and throws operation_aborted when cancelled.

#include "platform/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace tl::async {

namespace detail {
template <class T>
class WatchCore : public WaitCore {
 public:
  explicit WatchCore(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class Watch {
  using Core = detail::WatchCore<T>;

 public:
  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Core> core, std::uint64_t seen) : core_(std::move(core)), seen_(seen) {}

    // The current value; does not mark it seen.
    T get() const {
      std::lock_guard lock(core_->mutex);
      return core_->value;
    }
    // The current value, marked seen.
    T get_and_mark_seen() {
      std::lock_guard lock(core_->mutex);
      seen_ = core_->version;
      return core_->value;
    }
    bool has_changed() const {
      std::lock_guard lock(core_->mutex);
      return core_->version != seen_;
    }
    bool sender_gone() const {
      std::lock_guard lock(core_->mutex);
      return core_->sender_gone;
    }
    // Waits for a version newer than the last one seen and marks it seen:
    // true. False when the sender is gone and nothing newer came.
    asio::awaitable<bool> changed() {
      auto core = core_;
      for (;;) {
        {
          std::lock_guard lock(core->mutex);
          if (core->version != seen_) {
            seen_ = core->version;
            co_return true;
          }
          if (core->sender_gone) co_return false;
        }
        co_await detail::park(*core, core->waiters, 0,
                              [&] { return (core->version != seen_ || core->sender_gone) ? 0 : detail::kPark; });
      }
    }

   private:
    std::shared_ptr<Core> core_;
    std::uint64_t seen_ = 0;
  };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        core_ = std::move(o.core_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    void send(T value) const {
      std::lock_guard lock(core_->mutex);
      core_->value = std::move(value);
      ++core_->version;
      core_->waiters.wake_all(0);
    }
    // Changes the value in place under the lock; `f` must not wait or call
    // back into this watch.
    template <class F>
    void modify(F&& f) const {
      std::lock_guard lock(core_->mutex);
      std::forward<F>(f)(core_->value);
      ++core_->version;
      core_->waiters.wake_all(0);
    }
    T get() const {
      std::lock_guard lock(core_->mutex);
      return core_->value;
    }
    // A receiver that has seen the current value.
    Receiver subscribe() const {
      std::lock_guard lock(core_->mutex);
      return Receiver(core_, core_->version);
    }

   private:
    void drop() {
      if (!core_) return;
      auto core = std::move(core_);  // outlives the lock below
      std::lock_guard lock(core->mutex);
      core->sender_gone = true;
      core->waiters.wake_all(0);
    }
    std::shared_ptr<Core> core_;
  };

  // The receiver starts having seen `initial`.
  static std::pair<Sender, Receiver> create(T initial) {
    auto core = std::make_shared<Core>(std::move(initial));
    return {Sender(core), Receiver(core, 0)};
  }
};

}  // namespace tl::async
