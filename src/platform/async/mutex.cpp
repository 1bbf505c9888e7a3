#include "platform/async/mutex.hpp"

#include "platform/async/wait_list.hpp"

namespace tl::async {

namespace detail {

namespace {
constexpr int kGranted = 1;
}

class MutexCore : public WaitCore {
 public:
  bool locked = false;
  WaitList waiters;

  void release_locked() {
    if (!waiters.wake_one(kGranted)) locked = false;
  }
  void on_abandoned(WaitList&, int, int token) override {
    if (token == kGranted) release_locked();
  }
};

}  // namespace detail

Mutex::Mutex() : core_(std::make_shared<detail::MutexCore>()) {}
Mutex::~Mutex() = default;

Mutex::Guard& Mutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    core_ = std::move(o.core_);
  }
  return *this;
}

void Mutex::Guard::unlock() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->release_locked();
  }
  core_.reset();
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lock(core_->mutex);
  if (core_->locked) return std::nullopt;
  core_->locked = true;
  return Guard(core_);
}

asio::awaitable<Mutex::Guard> Mutex::lock() {
  auto core = core_;
  co_await detail::park(*core, core->waiters, 0, [&]() -> int {
    if (core->locked) return detail::kPark;
    core->locked = true;
    return detail::kGranted;
  });
  co_return Guard(core);
}

}  // namespace tl::async
