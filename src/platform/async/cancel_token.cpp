#include "platform/async/cancel_token.hpp"

#include "platform/async/wait_list.hpp"

#include <atomic>

namespace tl::async {

namespace detail {
class CancelCore : public WaitCore {
 public:
  std::atomic<bool> cancelled{false};  // written under mutex, read anywhere
  WaitList waiters;
};
}  // namespace detail

CancelToken::CancelToken() : core_(std::make_shared<detail::CancelCore>()) {}

void CancelToken::cancel() const {
  std::lock_guard lock(core_->mutex);
  core_->cancelled.store(true, std::memory_order_release);
  core_->waiters.wake_all(0);
}

bool CancelToken::is_cancelled() const { return core_->cancelled.load(std::memory_order_acquire); }

asio::awaitable<void> CancelToken::cancelled() const {
  auto core = core_;
  co_await detail::park(*core, core->waiters, 0,
                        [&] { return core->cancelled.load(std::memory_order_relaxed) ? 0 : detail::kPark; });
}

}  // namespace tl::async
