#include "platform/async/clock.hpp"

#include "platform/async/race.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/timer.hpp"
#include "test_support.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <memory>

namespace tl::async {
namespace {

using testing::MultiThreaded;
using namespace std::chrono_literals;

class ManualTime : public MultiThreaded {
 protected:
  void SetUp() override {
    MultiThreaded::SetUp();
    clock = std::make_shared<ManualClock>();
    set_time_source(rt->executor(), clock);
  }
  std::shared_ptr<ManualClock> clock;
};

// Condition waits on the real clock: the task under test has parked on the
// manual clock (or has counted what it should).
asio::awaitable<void> until_sleepers(const ManualClock& clock, std::size_t n) {
  SteadyTime real;
  while (clock.sleepers() != n) co_await real.sleep_until(Clock::now() + 1ms);
}
asio::awaitable<void> until_count(const std::atomic<int>& count, int n) {
  SteadyTime real;
  while (count.load() < n) co_await real.sleep_until(Clock::now() + 1ms);
}

asio::awaitable<void> count_ticks(Interval every, std::shared_ptr<std::atomic<int>> ticks) {
  for (;;) {
    co_await every.tick();
    ticks->fetch_add(1);
  }
}

TEST_F(ManualTime, ThirtySecondIntervalTicksWhenTheClockIsAdvanced) {
  run([](std::shared_ptr<ManualClock> clock) -> asio::awaitable<void> {
    auto ticks = std::make_shared<std::atomic<int>>(0);
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto task = spawn(ex, count_ticks(Interval(30s), ticks));
    co_await until_sleepers(*clock, 1);
    EXPECT_EQ(ticks->load(), 1);  // the first tick does not wait
    clock->advance(29s);
    EXPECT_EQ(ticks->load(), 1);
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(1s);
    co_await until_count(*ticks, 2);
    co_await until_sleepers(*clock, 1);
    clock->advance(30s);
    co_await until_count(*ticks, 3);
    task.abort();
    (void)co_await task.join();
  }(clock));
}

TEST_F(ManualTime, MissedTicksAreSkippedOrDeliveredBackToBack) {
  struct Case {
    MissedTicks mode;
    int ticks_after_five_periods;
  };
  for (Case c : {Case{MissedTicks::skip, 2}, Case{MissedTicks::burst, 6}}) {
    run([](std::shared_ptr<ManualClock> clock, Case c) -> asio::awaitable<void> {
      auto ticks = std::make_shared<std::atomic<int>>(0);
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      auto task = spawn(ex, count_ticks(Interval(1s, c.mode), ticks));
      co_await until_sleepers(*clock, 1);
      clock->advance(5s);
      co_await until_count(*ticks, c.ticks_after_five_periods);
      co_await until_sleepers(*clock, 1);  // parked again, nothing more due
      EXPECT_EQ(ticks->load(), c.ticks_after_five_periods);
      // The schedule goes on from the right place: one more period, one tick.
      clock->advance(1s);
      co_await until_count(*ticks, c.ticks_after_five_periods + 1);
      co_await until_sleepers(*clock, 1);
      EXPECT_EQ(ticks->load(), c.ticks_after_five_periods + 1);
      task.abort();
      (void)co_await task.join();
    }(clock, c));
  }
}

asio::awaitable<bool> ten_second_limit(std::shared_ptr<std::atomic<bool>> done) {
  auto forever = sleep(24h);
  auto r = co_await with_timeout(10s, std::move(forever));
  done->store(true);
  co_return !r.has_value();
}

TEST_F(ManualTime, TenSecondTimeoutFiresOnlyWhenTenSecondsHavePassed) {
  run([](std::shared_ptr<ManualClock> clock) -> asio::awaitable<void> {
    auto done = std::make_shared<std::atomic<bool>>(false);
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto task = spawn(ex, ten_second_limit(done));
    co_await until_sleepers(*clock, 2);  // the operation and the limit
    clock->advance(9999ms);
    EXPECT_FALSE(done->load());
    EXPECT_EQ(clock->sleepers(), 2u);
    clock->advance(1ms);
    auto timed_out = co_await task.join();
    EXPECT_TRUE(timed_out.value());
    EXPECT_EQ(clock->sleepers(), 0u);  // the cancelled operation left too
  }(clock));
}

TEST_F(ManualTime, SleepersOfADeadlineThatPassedCompleteAtOnce) {
  run([](std::shared_ptr<ManualClock> clock) -> asio::awaitable<void> {
    const Clock::time_point start = clock->now();
    clock->advance(1h);
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    EXPECT_EQ(now(ex), start + 1h);
    co_await sleep_until(start + 30min);
    co_await sleep(0s);
    EXPECT_EQ(clock->sleepers(), 0u);
  }(clock));
}

}  // namespace
}  // namespace tl::async
