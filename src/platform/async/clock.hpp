#pragma once
// The runtime's clock. sleep, Interval, with_timeout and every deadline read
// time through the TimeSource carried by the io_context their task runs on:
// the steady clock unless a test installs a ManualClock, on which a 30 s wait
// passes the moment the test advances the clock.
//
// Threading: now() and advance() from any thread; sleep_until is awaited
// from a coroutine and throws operation_aborted when cancelled.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace tl::async {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() const = 0;
  // Completes once now() has reached `t`.
  virtual asio::awaitable<void> sleep_until(Clock::time_point t) = 0;
};

// Time as std::chrono::steady_clock gives it; the default of every runtime.
class SteadyTime final : public TimeSource {
 public:
  Clock::time_point now() const override;
  asio::awaitable<void> sleep_until(Clock::time_point t) override;
};

// Time that moves only when told. advance() moves it forward at once and
// wakes every sleeper whose deadline falls due, earliest first (each wake is
// posted to the sleeper's own executor). A sleeper that resumes and sleeps
// again sees the clock already at the advanced time: an Interval in burst
// mode then delivers its missed ticks back to back.
class ManualClock final : public TimeSource {
 public:
  ManualClock();
  ~ManualClock() override;
  Clock::time_point now() const override;
  asio::awaitable<void> sleep_until(Clock::time_point t) override;

  void advance(Clock::duration d);
  // Waits currently parked on this clock (tests use it to know a task has
  // reached its sleep before advancing).
  std::size_t sleepers() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The clock of the io_context behind `ex` (a strand's inner context counts).
std::shared_ptr<TimeSource> time_source(const asio::any_io_executor& ex);
// Installs `source` as the clock of the io_context behind `ex`. Install it
// before tasks start waiting: a wait started earlier keeps its old clock.
void set_time_source(const asio::any_io_executor& ex, std::shared_ptr<TimeSource> source);
// Shorthand for time_source(ex)->now().
Clock::time_point now(const asio::any_io_executor& ex);

}  // namespace tl::async
