#include "platform/async/timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tl::async {

asio::awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep(Clock::duration d) { return sleep_until(Clock::now() + d); }

Interval::Interval(Clock::duration period) : period_(period) {}
Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

void Interval::reset() {
  next_ = Clock::now() + period_;
  started_ = true;
}

asio::awaitable<void> Interval::tick() {
  Clock::time_point now = Clock::now();
  if (!started_) {
    started_ = true;
    next_ = now + period_;
    co_return;
  }
  Clock::time_point due = next_;
  co_await sleep_until(due);
  now = Clock::now();
  next_ = due + period_;
  if (next_ <= now) next_ = now + period_;
}

}  // namespace tl::async
