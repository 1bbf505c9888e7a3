#pragma once
// Time: sleep and a periodic interval on the calling coroutine's executor,
// read through the runtime's clock (clock.hpp). Both throw operation_aborted
// when the waiting coroutine is cancelled.

#include "platform/async/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace tl::async {

asio::awaitable<void> sleep(Clock::duration d);
asio::awaitable<void> sleep_until(Clock::time_point t);

// What an Interval does with ticks its owner was too late for.
enum class MissedTicks {
  skip,   // drop them and restart the schedule from now
  burst,  // deliver them back to back, keeping the original schedule
};

// Ticks every `period`; the first tick completes at once. One task uses an
// Interval at a time.
class Interval {
 public:
  explicit Interval(Clock::duration period, MissedTicks missed = MissedTicks::skip);
  ~Interval();
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;

  asio::awaitable<void> tick();
  // The next tick comes one full period from now.
  void reset();
  Clock::duration period() const { return period_; }

 private:
  Clock::duration period_;
  MissedTicks missed_;
  std::shared_ptr<TimeSource> clock_;  // the ticking task's, from the first tick
  Clock::time_point next_;
  bool started_ = false;
};

}  // namespace tl::async
