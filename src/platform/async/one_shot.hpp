#pragma once
// OneShot<T>: one value from one sender to one receiver (reply slots,
// completion and stop signals).
//
// The receiver learns when the sender went away without sending (recv gives
// nullopt); the sender learns when the receiver is gone (send hands the value
// back). Threading: send, drop and is_closed are safe from any thread; recv()
// is awaited from a coroutine, throws operation_aborted when cancelled and
// then leaves an arriving value for a later recv().

#include "platform/async/closed.hpp"
#include "platform/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include <memory>
#include <optional>
#include <utility>

namespace tl::async {

namespace detail {
template <class T>
class OneShotCore : public WaitCore {
 public:
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class OneShot {
  using Core = detail::OneShotCore<T>;

 public:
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

    // Delivers the value; hands it back when the receiver is gone or this
    // sender was already used.
    std::expected<void, Closed<T>> send(T value) {
      if (!core_) return std::unexpected(Closed<T>{std::move(value)});
      auto core = std::move(core_);
      std::lock_guard lock(core->mutex);
      core->sender_gone = true;
      if (core->receiver_gone) return std::unexpected(Closed<T>{std::move(value)});
      core->value.emplace(std::move(value));
      core->waiters.wake_all(0);
      return {};
    }
    // True when nobody will read a value any more.
    bool is_closed() const {
      if (!core_) return true;
      std::lock_guard lock(core_->mutex);
      return core_->receiver_gone;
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

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        drop();
        core_ = std::move(o.core_);
      }
      return *this;
    }
    ~Receiver() { drop(); }

    // The value, or nullopt when the sender went away without sending.
    asio::awaitable<std::optional<T>> recv() {
      auto core = core_;
      for (;;) {
        {
          std::lock_guard lock(core->mutex);
          if (core->value) {
            std::optional<T> v = std::move(core->value);
            core->value.reset();
            co_return v;
          }
          if (core->sender_gone) co_return std::nullopt;
        }
        co_await detail::park(*core, core->waiters, 0,
                              [&] { return (core->value || core->sender_gone) ? 0 : detail::kPark; });
      }
    }
    // Non-waiting: the value, or empty (not sent yet) or closed (sender gone
    // without a value, or already taken).
    std::expected<T, RecvError> try_recv() {
      std::lock_guard lock(core_->mutex);
      if (core_->value) {
        T v = std::move(*core_->value);
        core_->value.reset();
        return v;
      }
      return std::unexpected(core_->sender_gone ? RecvError::closed : RecvError::empty);
    }

   private:
    void drop() {
      if (!core_) return;
      std::optional<T> dropped;
      {
        std::lock_guard lock(core_->mutex);
        core_->receiver_gone = true;
        dropped = std::move(core_->value);
      }
      core_.reset();
    }
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> create() {
    auto core = std::make_shared<Core>();
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace tl::async
