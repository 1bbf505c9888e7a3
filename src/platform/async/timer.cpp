#include "platform/async/timer.hpp"

#include <boost/asio/this_coro.hpp>

namespace tl::async {

asio::awaitable<void> sleep_until(Clock::time_point t) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<TimeSource> clock = time_source(ex);
  co_await clock->sleep_until(t);
}

asio::awaitable<void> sleep(Clock::duration d) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<TimeSource> clock = time_source(ex);
  const Clock::time_point until = clock->now() + d;
  co_await clock->sleep_until(until);
}

Interval::Interval(Clock::duration period, MissedTicks missed) : period_(period), missed_(missed) {}
Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

void Interval::reset() {
  // Before the first tick the clock is not known yet: that tick then waits a
  // period from the moment it is awaited.
  if (clock_) next_ = clock_->now() + period_;
  started_ = true;
}

asio::awaitable<void> Interval::tick() {
  if (!clock_) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    clock_ = time_source(ex);
    if (started_) next_ = clock_->now() + period_;
  }
  if (!started_) {
    started_ = true;
    next_ = clock_->now() + period_;
    co_return;
  }
  const Clock::time_point due = next_;
  co_await clock_->sleep_until(due);
  next_ = due + period_;
  if (missed_ == MissedTicks::skip) {
    const Clock::time_point now = clock_->now();
    if (next_ <= now) next_ = now + period_;
  }
}

}  // namespace tl::async
