#include "platform/async/race.hpp"

#include "platform/async/notify.hpp"
#include "test_support.hpp"

#include <boost/system/system_error.hpp>

#include <atomic>
#include <stdexcept>

namespace tl::async {
namespace {

using testing::MultiThreaded;
using namespace std::chrono_literals;

// A branch that never finishes by itself and records that it saw the
// cancellation before unwinding.
asio::awaitable<int> forever(std::shared_ptr<std::atomic<bool>> saw_cancel) {
  Notify never;
  try {
    co_await never.notified();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) saw_cancel->store(true);
    throw;
  }
  co_return 0;
}

TEST_F(MultiThreaded, RaceReturnsTheWinnerAndTheLoserObservesCancellation) {
  auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
  auto r = run([](std::shared_ptr<std::atomic<bool>> saw) -> asio::awaitable<std::variant<int, std::string>> {
    co_return co_await race(forever(saw), []() -> asio::awaitable<std::string> {
      co_await sleep(1ms);
      co_return "fast";
    }());
  }(saw_cancel));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), "fast");
  // race only returns after the loser has ended.
  EXPECT_TRUE(saw_cancel->load());
}

TEST_F(MultiThreaded, ABranchThatFailsWinsAtOnce) {
  auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
  std::string what = run([](std::shared_ptr<std::atomic<bool>> saw) -> asio::awaitable<std::string> {
    try {
      co_await race(forever(saw), []() -> asio::awaitable<void> {
        co_await sleep(1ms);
        throw std::runtime_error("early failure");
      }());
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }(saw_cancel));
  EXPECT_EQ(what, "early failure");
  EXPECT_TRUE(saw_cancel->load());
}

TEST_F(MultiThreaded, TimeoutFiresAndCancelsTheOperation) {
  auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
  bool timed_out = run([](std::shared_ptr<std::atomic<bool>> saw) -> asio::awaitable<bool> {
    auto r = co_await with_timeout(5ms, forever(saw));
    co_return !r.has_value();
  }(saw_cancel));
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(saw_cancel->load());
}

TEST_F(MultiThreaded, OperationFinishingFirstBeatsTheTimeout) {
  auto r = run([]() -> asio::awaitable<std::expected<int, TimedOut>> {
    co_return co_await with_timeout(10s, []() -> asio::awaitable<int> { co_return 3; }());
  }());
  EXPECT_EQ(r.value(), 3);
  auto v = run(
      []() -> asio::awaitable<std::expected<void, TimedOut>> { co_return co_await with_timeout(10s, sleep(0ms)); }());
  EXPECT_TRUE(v.has_value());
}

TEST_F(MultiThreaded, IntervalTicksAtOnceThenEveryPeriod) {
  auto elapsed = run([]() -> asio::awaitable<Clock::duration> {
    Interval every(2ms);
    auto start = Clock::now();
    co_await every.tick();
    EXPECT_LT(Clock::now() - start, 1s);  // generous: the first tick does not wait
    for (int i = 0; i < 5; ++i) co_await every.tick();
    co_return Clock::now() - start;
  }());
  EXPECT_GE(elapsed, 10ms);
}

}  // namespace
}  // namespace tl::async
