#include "platform/async/notify.hpp"

#include "platform/async/wait_list.hpp"

namespace tl::async {

namespace detail {

namespace {
constexpr int kOne = 1;
constexpr int kAll = 2;
}  // namespace

class NotifyCore : public WaitCore {
 public:
  bool permit = false;
  std::uint64_t generation = 0;
  WaitList waiters;

  void notify_one_locked() {
    if (!waiters.wake_one(kOne)) permit = true;
  }

  void on_abandoned(WaitList&, int, int token) override {
    if (token == kOne) notify_one_locked();
  }
};

}  // namespace detail

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  std::lock_guard lock(core_->mutex);
  core_->notify_one_locked();
}

void Notify::notify_waiters() {
  std::lock_guard lock(core_->mutex);
  ++core_->generation;
  core_->waiters.wake_all(detail::kAll);
}

Notify::Ticket Notify::prepare() const {
  std::lock_guard lock(core_->mutex);
  return Ticket{core_->generation};
}

asio::awaitable<void> Notify::notified() { return notified(prepare()); }

asio::awaitable<void> Notify::notified(Ticket ticket) {
  auto core = core_;
  co_await detail::park(*core, core->waiters, 0, [&]() -> int {
    if (core->permit) {
      core->permit = false;
      return detail::kOne;
    }
    if (core->generation != ticket.generation) return detail::kAll;
    return detail::kPark;
  });
}

}  // namespace tl::async
