#pragma once
// Time: sleep and a periodic interval on the calling coroutine's executor.
// Both throw operation_aborted when the waiting coroutine is cancelled.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace tl::async {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep(Clock::duration d);
asio::awaitable<void> sleep_until(Clock::time_point t);

// Ticks every `period`; the first tick completes at once. When the owner fell
// behind by more than a period the missed ticks are skipped, not burst, and
// the schedule restarts from now. One task uses an Interval at a time.
class Interval {
 public:
  explicit Interval(Clock::duration period);
  ~Interval();
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;

  asio::awaitable<void> tick();
  // The next tick comes one full period from now.
  void reset();
  Clock::duration period() const { return period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
  bool started_ = false;
};

}  // namespace tl::async
