#include "platform/async/cancel_token.hpp"

#include "platform/async/wait_list.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <vector>

namespace tl::async {

namespace detail {
class CancelCore : public WaitCore {
 public:
  std::atomic<bool> cancelled{false};  // written under mutex, read anywhere
  WaitList waiters;
  std::condition_variable blocked;                  // plain threads in wait_blocking(), under mutex
  std::vector<std::weak_ptr<CancelCore>> children;  // under mutex; emptied by the cancel
};

namespace {
void cancel_core(const std::shared_ptr<CancelCore>& core) {
  std::vector<std::weak_ptr<CancelCore>> children;
  {
    std::lock_guard lock(core->mutex);
    if (core->cancelled.load(std::memory_order_relaxed)) return;
    core->cancelled.store(true, std::memory_order_release);
    core->waiters.wake_all(0);
    core->blocked.notify_all();
    children.swap(core->children);
  }
  // Outside the parent's mutex: a child takes its own, and a chain of
  // descendants never holds two at once.
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancel_core(child);
  }
}
}  // namespace
}  // namespace detail

CancelToken::CancelToken() : core_(std::make_shared<detail::CancelCore>()) {}

void CancelToken::cancel() const { detail::cancel_core(core_); }

bool CancelToken::is_cancelled() const { return core_->cancelled.load(std::memory_order_acquire); }

asio::awaitable<void> CancelToken::cancelled() const {
  auto core = core_;
  co_await detail::park(*core, core->waiters, 0,
                        [&] { return core->cancelled.load(std::memory_order_relaxed) ? 0 : detail::kPark; });
}

void CancelToken::wait_blocking() const {
  std::unique_lock lock(core_->mutex);
  core_->blocked.wait(lock, [&] { return core_->cancelled.load(std::memory_order_relaxed); });
}

CancelToken CancelToken::child() const {
  auto child = std::make_shared<detail::CancelCore>();
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->cancelled.load(std::memory_order_relaxed)) {
      // Children dropped meanwhile are pruned here, so a long-lived parent
      // that hands out many short-lived children does not grow.
      std::erase_if(core_->children, [](const std::weak_ptr<detail::CancelCore>& w) { return w.expired(); });
      core_->children.push_back(child);
      return CancelToken(std::move(child));
    }
  }
  child->cancelled.store(true, std::memory_order_release);
  return CancelToken(std::move(child));
}

}  // namespace tl::async
