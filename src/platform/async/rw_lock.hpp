#pragma once
// RwLock: an asynchronous reader-writer lock that guards no data of its own
// (the owner keeps the data beside it). Many readers or one writer.
//
// Writers are not starved: once a writer waits, later readers queue behind
// it; waiters are served in arrival order, consecutive readers together. A
// waiter cancelled while queued or just after being granted gives way to the
// next.
//
// Threading: read()/write() are awaited from a coroutine (operation_aborted
// when cancelled, holding nothing); try_read/try_write and guards work on any
// thread.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace tl::async {

namespace asio = boost::asio;

namespace detail {
class RwLockCore;
}

class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : core_(std::move(o.core_)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock();

   private:
    friend class RwLock;
    explicit ReadGuard(std::shared_ptr<detail::RwLockCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::RwLockCore> core_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : core_(std::move(o.core_)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock();

   private:
    friend class RwLock;
    explicit WriteGuard(std::shared_ptr<detail::RwLockCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::RwLockCore> core_;
  };

  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  std::shared_ptr<detail::RwLockCore> core_;
};

}  // namespace tl::async
