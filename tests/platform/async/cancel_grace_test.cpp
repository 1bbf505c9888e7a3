// with_cancel_grace on the manual clock: a caller that gives up lets the
// operation finish within the grace and still knows it gave up; past the
// grace the operation is cancelled; a caller that gave up before the call
// starts nothing.

#include "platform/async/cancel_grace.hpp"

#include "platform/async/clock.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/one_shot.hpp"
#include "platform/async/spawn.hpp"
#include "test_support.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <memory>
#include <optional>

namespace tl::async {
namespace {

using testing::MultiThreaded;
using namespace std::chrono_literals;

constexpr auto kGrace = 1s;

struct Seen {
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};  // the operation saw a cancellation
};

// Waits for a value nobody but the test sends.
asio::awaitable<int> answer_when_told(OneShot<int>::Receiver value, std::shared_ptr<Seen> seen) {
  seen->started = true;
  try {
    auto v = co_await value.recv();
    co_return v.value_or(-1);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) seen->cancelled = true;
    throw;
  }
}

struct Outcome {
  std::optional<int> value;
  bool aborted = false;           // the call threw operation_aborted
  bool caller_cancelled = false;  // the caller's own state records the cancellation
};

// `first` is a wait the caller gives up before the call, when given.
asio::awaitable<Outcome> caller(OneShot<int>::Receiver value, std::shared_ptr<Seen> seen,
                                std::optional<OneShot<int>::Receiver> first) {
  Outcome out;
  if (first) {
    try {
      (void)co_await first->recv();
    } catch (const boost::system::system_error&) {}
  }
  auto op = answer_when_told(std::move(value), seen);
  try {
    out.value = co_await with_cancel_grace(kGrace, std::move(op));
  } catch (const boost::system::system_error& e) {
    out.aborted = e.code() == asio::error::operation_aborted;
  }
  out.caller_cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  co_return out;
}

// Polls on real time until `pred` holds.
template <class Pred>
asio::awaitable<void> until(Pred pred) {
  SteadyTime real;
  while (!pred()) co_await real.sleep_until(Clock::now() + 1ms);
}

TEST_F(MultiThreaded, ACallerThatGivesUpLetsTheOperationFinishWithinTheGraceOnly) {
  struct Case {
    const char* name;
    bool answer_within_grace;
    Outcome expected;
  } cases[] = {
      {"answered within the grace", true, {42, false, true}},
      {"the grace runs out", false, {std::nullopt, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    set_time_source(rt->executor(), clock);
    auto seen = std::make_shared<Seen>();
    auto out = run(
        [](bool answer, std::shared_ptr<ManualClock> clock, std::shared_ptr<Seen> seen) -> asio::awaitable<Outcome> {
          const asio::any_io_executor ex = co_await asio::this_coro::executor;
          auto [tx, rx] = OneShot<int>::create();
          auto calling = caller(std::move(rx), seen, std::nullopt);
          auto task = spawn(ex, std::move(calling), "caller");
          co_await until([&] { return seen->started.load(); });
          task.abort();
          // The grace has begun once its wait is parked on the clock.
          co_await until([&] { return clock->sleepers() == 1; });
          if (answer) {
            (void)tx.send(42);
          } else {
            clock->advance(kGrace);
          }
          auto joined = co_await task.join();
          co_return joined.value_or(Outcome{});
        }(c.answer_within_grace, clock, seen));
    EXPECT_EQ(out.value, c.expected.value);
    EXPECT_EQ(out.aborted, c.expected.aborted);
    EXPECT_EQ(out.caller_cancelled, c.expected.caller_cancelled);
    EXPECT_EQ(seen->cancelled.load(), !c.answer_within_grace);
  }
}

TEST_F(MultiThreaded, WithoutACancellationTheOperationsValueComesAtOnce) {
  auto clock = std::make_shared<ManualClock>();
  set_time_source(rt->executor(), clock);
  auto seen = std::make_shared<Seen>();
  auto out = run([](std::shared_ptr<Seen> seen) -> asio::awaitable<Outcome> {
    auto [tx, rx] = OneShot<int>::create();
    (void)tx.send(7);
    co_return co_await caller(std::move(rx), seen, std::nullopt);
  }(seen));
  EXPECT_EQ(out.value, 7);
  EXPECT_FALSE(out.aborted);
  EXPECT_FALSE(out.caller_cancelled);
}

TEST_F(MultiThreaded, ACallerThatGaveUpBeforeTheCallStartsNothing) {
  auto seen = std::make_shared<Seen>();
  auto out = run([](std::shared_ptr<Seen> seen) -> asio::awaitable<Outcome> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto [tx, rx] = OneShot<int>::create();
    auto [first_tx, first_rx] = OneShot<int>::create();
    auto calling = caller(std::move(rx), seen, std::move(first_rx));
    auto task = spawn(ex, std::move(calling), "caller");
    // The abort lands in the caller's first wait, before the call.
    task.abort();
    auto joined = co_await task.join();
    (void)tx.send(1);
    (void)first_tx.send(1);
    co_return joined.value_or(Outcome{});
  }(seen));
  EXPECT_TRUE(out.aborted);
  EXPECT_FALSE(seen->started.load());
}

}  // namespace
}  // namespace tl::async
