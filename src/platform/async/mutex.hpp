#pragma once
// Mutex: an asynchronous lock; waiting parks the task instead of a thread, so
// it may be held across co_await. First come, first served: unlock hands the
// lock straight to the oldest waiter, and a waiter cancelled in that moment
// passes it on.
//
// Threading: lock() is awaited from a coroutine (throws operation_aborted when
// cancelled, holding nothing); try_lock and the guards work on any thread.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace tl::async {

namespace asio = boost::asio;

namespace detail {
class MutexCore;
}

class Mutex {
 public:
  // Holds the lock until destroyed or unlock() is called.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : core_(std::move(o.core_)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    void unlock();

   private:
    friend class Mutex;
    explicit Guard(std::shared_ptr<detail::MutexCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::MutexCore> core_;
  };

  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<detail::MutexCore> core_;
};

}  // namespace tl::async
