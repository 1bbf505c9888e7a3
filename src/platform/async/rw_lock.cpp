#include "platform/async/rw_lock.hpp"

#include "platform/async/wait_list.hpp"

#include <cstddef>

namespace tl::async {

namespace detail {

namespace {
// Waiter tags and the tokens they are granted with.
constexpr int kReader = 1;
constexpr int kWriter = 2;
}  // namespace

class RwLockCore : public WaitCore {
 public:
  std::size_t readers = 0;
  bool writer = false;
  WaitList waiters;  // readers and writers in arrival order

  bool can_read_now() const { return !writer && waiters.empty(); }
  bool can_write_now() const { return !writer && readers == 0 && waiters.empty(); }

  // Serves the queue head: one writer, or every reader up to the next writer.
  void grant() {
    while (!waiters.empty() && !writer) {
      if (waiters.front_tag() == kWriter) {
        if (readers != 0) return;
        writer = true;
        waiters.wake_one(kWriter);
        return;
      }
      ++readers;
      waiters.wake_one(kReader);
    }
  }
  void release_read() {
    --readers;
    grant();
  }
  void release_write() {
    writer = false;
    grant();
  }

  void on_cancelled(WaitList&, int) override { grant(); }
  void on_abandoned(WaitList&, int, int token) override {
    if (token == kReader) release_read();
    if (token == kWriter) release_write();
  }
};

}  // namespace detail

using detail::RwLockCore;

RwLock::RwLock() : core_(std::make_shared<RwLockCore>()) {}
RwLock::~RwLock() = default;

RwLock::ReadGuard& RwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    core_ = std::move(o.core_);
  }
  return *this;
}

void RwLock::ReadGuard::unlock() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->release_read();
  }
  core_.reset();
}

RwLock::WriteGuard& RwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    core_ = std::move(o.core_);
  }
  return *this;
}

void RwLock::WriteGuard::unlock() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->release_write();
  }
  core_.reset();
}

std::optional<RwLock::ReadGuard> RwLock::try_read() {
  std::lock_guard lock(core_->mutex);
  if (!core_->can_read_now()) return std::nullopt;
  ++core_->readers;
  return ReadGuard(core_);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
  std::lock_guard lock(core_->mutex);
  if (!core_->can_write_now()) return std::nullopt;
  core_->writer = true;
  return WriteGuard(core_);
}

asio::awaitable<RwLock::ReadGuard> RwLock::read() {
  auto core = core_;
  co_await detail::park(*core, core->waiters, detail::kReader, [&]() -> int {
    if (!core->can_read_now()) return detail::kPark;
    ++core->readers;
    return detail::kReader;
  });
  co_return ReadGuard(core);
}

asio::awaitable<RwLock::WriteGuard> RwLock::write() {
  auto core = core_;
  co_await detail::park(*core, core->waiters, detail::kWriter, [&]() -> int {
    if (!core->can_write_now()) return detail::kPark;
    core->writer = true;
    return detail::kWriter;
  });
  co_return WriteGuard(core);
}

}  // namespace tl::async
