#include "core/state/async_rw_lock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <vector>

namespace asio = boost::asio;

namespace tl::core {
namespace {

template <class Token, class Enqueue>
auto async_wait_turn(Enqueue enqueue, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [](auto handler, Enqueue enqueue) {
        auto ex = asio::get_associated_executor(handler);
        auto holder = std::make_shared<decltype(handler)>(std::move(handler));
        enqueue([ex, holder]() mutable { asio::post(ex, [holder]() mutable { std::move (*holder)(); }); });
      },
      token, std::move(enqueue));
}

}  // namespace

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  {
    std::lock_guard lock(mu_);
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      co_return ReadGuard(this);
    }
  }
  // The slot is granted (readers_ raised) by the releaser before waking us.
  co_await async_wait_turn(
      [this](std::function<void()> wake) {
        std::unique_lock lock(mu_);
        waiters_.push_back({false, std::move(wake)});
        wake_locked(lock);
      },
      asio::use_awaitable);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  {
    std::lock_guard lock(mu_);
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
      co_return WriteGuard(this);
    }
  }
  co_await async_wait_turn(
      [this](std::function<void()> wake) {
        std::unique_lock lock(mu_);
        waiters_.push_back({true, std::move(wake)});
        wake_locked(lock);
      },
      asio::use_awaitable);
  co_return WriteGuard(this);
}

void AsyncRwLock::release_read() {
  std::unique_lock lock(mu_);
  --readers_;
  wake_locked(lock);
}

void AsyncRwLock::release_write() {
  std::unique_lock lock(mu_);
  writer_ = false;
  wake_locked(lock);
}

// Grants the lock to the waiters at the front that can have it now and wakes
// them outside the mutex.
void AsyncRwLock::wake_locked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> wake;
  while (!waiters_.empty() && !writer_) {
    Waiter& w = waiters_.front();
    if (w.writer) {
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    wake.push_back(std::move(w.wake));
    waiters_.pop_front();
  }
  lock.unlock();
  for (auto& f : wake) f();
}

}  // namespace tl::core
