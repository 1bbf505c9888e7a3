#include "platform/async/clock.hpp"

#include "platform/async/wait_list.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace tl::async {

Clock::time_point SteadyTime::now() const { return Clock::now(); }

asio::awaitable<void> SteadyTime::sleep_until(Clock::time_point t) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, t);
  co_await timer.async_wait(asio::use_awaitable);
}

// Each sleeper parks on a list of its own, keyed by deadline and arrival, so
// advance() can wake them in deadline order.
struct ManualClock::Core : detail::WaitCore {
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  Clock::time_point now = Clock::now();
  std::uint64_t next_seq = 0;
  std::map<Key, std::unique_ptr<detail::WaitList>> sleeping;  // under mutex
};

ManualClock::ManualClock() : core_(std::make_shared<Core>()) {}
ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(core_->mutex);
  return core_->now;
}

asio::awaitable<void> ManualClock::sleep_until(Clock::time_point t) {
  auto core = core_;
  Core::Key key;
  detail::WaitList* list = nullptr;
  {
    std::lock_guard lock(core->mutex);
    if (core->now >= t) co_return;
    key = {t, core->next_seq++};
    list = core->sleeping.emplace(key, std::make_unique<detail::WaitList>()).first->second.get();
  }
  std::function<int()> due = [&] { return core->now >= t ? 0 : detail::kPark; };
  bool cancelled = false;
  try {
    co_await detail::park(*core, *list, 0, std::move(due));
  } catch (...) {
    cancelled = true;
  }
  {
    std::lock_guard lock(core->mutex);
    core->sleeping.erase(key);
  }
  if (cancelled) detail::throw_cancelled();
}

void ManualClock::advance(Clock::duration d) {
  std::lock_guard lock(core_->mutex);
  const Clock::time_point target = core_->now + d;
  for (auto& [key, list] : core_->sleeping) {
    if (key.first > target) break;
    if (key.first > core_->now) core_->now = key.first;
    list->wake_all(0);
  }
  core_->now = target;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(core_->mutex);
  std::size_t n = 0;
  for (const auto& [key, list] : core_->sleeping) n += list->size();
  return n;
}

namespace {

// The clock travels with the io_context as one of its services.
class ClockService : public asio::execution_context::service {
 public:
  using key_type = ClockService;
  static inline asio::execution_context::id id;

  explicit ClockService(asio::execution_context& ctx) : service(ctx) {}

  std::shared_ptr<TimeSource> get() {
    std::lock_guard lock(mutex_);
    return source_;
  }
  void set(std::shared_ptr<TimeSource> s) {
    std::lock_guard lock(mutex_);
    source_ = std::move(s);
  }

 private:
  void shutdown() override {}
  std::mutex mutex_;
  std::shared_ptr<TimeSource> source_ = std::make_shared<SteadyTime>();
};

ClockService& service_of(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<ClockService>(ctx);
}

}  // namespace

std::shared_ptr<TimeSource> time_source(const asio::any_io_executor& ex) { return service_of(ex).get(); }

void set_time_source(const asio::any_io_executor& ex, std::shared_ptr<TimeSource> source) {
  service_of(ex).set(std::move(source));
}

Clock::time_point now(const asio::any_io_executor& ex) { return time_source(ex)->now(); }

}  // namespace tl::async
