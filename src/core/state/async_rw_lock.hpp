#pragma once
// A fair asynchronous reader-writer lock: any number of readers or one
// writer, waiters served in arrival order, waiting tasks suspended rather
// than blocking their thread. Guards release on destruction.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>

namespace tl::core {

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_ != nullptr) lock_->release_read();
    }

   private:
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (lock_ != nullptr) lock_->release_write();
    }

   private:
    AsyncRwLock* lock_;
  };

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();

 private:
  struct Waiter {
    bool writer;
    std::function<void()> wake;  // posts the waiting task's continuation
  };
  void release_read();
  void release_write();
  void wake_locked(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace tl::core
