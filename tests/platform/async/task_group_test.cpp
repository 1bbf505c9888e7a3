#include "platform/async/task_group.hpp"

#include "platform/async/next_or_stop.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/timer.hpp"
#include "test_support.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tl::async {
namespace {

using testing::captured_log;
using testing::MultiThreaded;
using namespace std::chrono_literals;

bool logged(const std::string& needle) {
  auto records = captured_log().records();
  return std::any_of(records.begin(), records.end(),
                     [&](const std::string& r) { return r.find(needle) != std::string::npos; });
}

// Waits (a condition, not a duration) until the group has `n` tasks left.
asio::awaitable<void> until_running(const TaskGroup& group, std::size_t n) {
  while (group.running() != n) co_await sleep(1ms);
}

asio::awaitable<void> explode() {
  throw std::runtime_error("boom at the fuse");
  co_return;
}

// Echoes every item until the group stops.
asio::awaitable<void> echo(Queue<int>::Receiver in, Queue<int>::Sender out, CancelToken stop) {
  while (auto v = co_await next_or_stop(in, stop)) (void)out.push(*v);
}

TEST_F(MultiThreaded, TaskGroupLogsAFailingTaskByNameAndTheOthersGoOn) {
  run([]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    TaskGroup group(ex);
    auto [in_tx, in_rx] = Queue<int>::create();
    auto [out_tx, out_rx] = Queue<int>::create();
    EXPECT_TRUE(group.spawn("echo", echo(in_rx, out_tx, group.stop_token())));
    EXPECT_TRUE(group.spawn("fuse", explode()));
    co_await until_running(group, 1);
    EXPECT_TRUE(logged("async task 'fuse' failed: boom at the fuse"));
    (void)in_tx.push(7);
    EXPECT_EQ(co_await out_rx.recv(), std::optional<int>(7));
    co_await group.close(10s);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_FALSE(logged("task 'echo' did not stop"));
  }());
}

asio::awaitable<void> stubborn(std::shared_ptr<std::atomic<bool>> aborted) {
  try {
    co_await sleep(1h);  // never looks at the stop signal
  } catch (...) {
    aborted->store(true);
    throw;
  }
}

asio::awaitable<void> obedient(CancelToken stop) { co_await stop.cancelled(); }

TEST_F(MultiThreaded, TaskGroupCloseAbortsATaskThatIgnoresItsStopAtTheLimitAndNamesIt) {
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  run([](std::shared_ptr<std::atomic<bool>> aborted) -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    TaskGroup group(ex);
    group.spawn("stubborn sleeper", stubborn(aborted));
    group.spawn("obedient", obedient(group.stop_token()));
    co_await group.close(50ms);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_TRUE(aborted->load());
    EXPECT_TRUE(logged("task 'stubborn sleeper' did not stop within 50 ms; aborting it"));
    EXPECT_FALSE(logged("task 'obedient' did not stop"));
    // Aborted by its owner: not a failure.
    EXPECT_FALSE(logged("task 'stubborn sleeper' failed"));
    // A closed group starts nothing.
    EXPECT_FALSE(group.spawn("late", obedient(group.stop_token())));
    EXPECT_EQ(group.running(), 0u);
  }(aborted));
}

TEST_F(MultiThreaded, DestroyingAnOpenGroupCancelsItsTasksWithoutBlocking) {
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  run([](std::shared_ptr<std::atomic<bool>> aborted) -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto group = std::make_unique<TaskGroup>(ex);
    group->spawn("stubborn sleeper", stubborn(aborted));
    co_await until_running(*group, 1);
    group.reset();  // returns at once; the abort reaches the task on its strand
    while (!aborted->load()) co_await sleep(1ms);
  }(aborted));
}

// An owner that joins one task of its group gets the value, and a group that
// is closing hands out no handle.
TEST_F(MultiThreaded, SpawnJoinableGivesTheTaskValueAndNoHandleOnceClosing) {
  run([]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    TaskGroup group(ex);
    auto handle = group.spawn_joinable("answer", []() -> asio::awaitable<int> { co_return 42; }());
    EXPECT_TRUE(handle.valid());
    EXPECT_EQ((co_await handle.join()).value(), 42);
    co_await group.close(10s);
    EXPECT_FALSE(group.spawn_joinable("late", []() -> asio::awaitable<int> { co_return 1; }()).valid());
  }());
}

// Forgetting a handle must not leave its task running: the last copy going
// aborts it, while the group is still open; a copy still held keeps it.
TEST_F(MultiThreaded, DroppingTheLastCopyOfAHandleAbortsItsTask) {
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  run([](std::shared_ptr<std::atomic<bool>> aborted) -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    TaskGroup group(ex);
    auto gate = std::make_shared<Notify>();
    auto gated = group.spawn_joinable("gated", [](std::shared_ptr<Notify> gate) -> asio::awaitable<int> {
      co_await gate->notified();
      co_return 7;
    }(gate));
    auto copy = gated;
    gated = {};
    // Had the drop aborted the task, the abort would reach it before this
    // wake-up and the join would report it cancelled.
    gate->notify_one();
    EXPECT_EQ((co_await copy.join()).value(), 7);

    auto dropped = group.spawn_joinable("stubborn sleeper", stubborn(aborted));
    co_await until_running(group, 1);
    dropped = {};
    co_await until_running(group, 0);
    EXPECT_TRUE(aborted->load());
    EXPECT_FALSE(logged("task 'stubborn sleeper' failed"));
    co_await group.close(10s);
  }(aborted));
}

// Shared-strand groups run their tasks on the owner's strand.
TEST_F(MultiThreaded, TaskGroupOnASharedStrandRunsEveryTaskThere) {
  run([]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto strand = detail::new_strand(ex);
    TaskGroup group(strand, TaskGroup::Strands::shared);
    auto [tx, rx] = Queue<bool>::create();
    for (int i = 0; i < 4; ++i) {
      group.spawn("on strand", [](asio::any_io_executor strand, Queue<bool>::Sender tx) -> asio::awaitable<void> {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        (void)tx.push(ex == strand);
      }(strand, tx));
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(co_await rx.recv(), std::optional<bool>(true));
    co_await group.close(10s);
  }());
}

// Producers on plain threads race the stop: every item pushed is either
// taken by the loop or still in the queue afterwards, exactly once. The
// first producer raises the stop after a different number of its own items
// each round, while the others go on: the stop lands among the receives
// without a spin whose length a loaded machine would stretch without end.
TEST_F(MultiThreaded, NextOrStopNeverLosesAnItemToARacingStop) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    auto seen = run([](int round) -> asio::awaitable<std::vector<int>> {
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      TaskGroup group(ex);
      auto [tx, rx] = Queue<int>::create();
      auto [taken_tx, taken_rx] = Queue<int>::create();
      group.spawn("loop", echo(rx, taken_tx, group.stop_token()));
      taken_tx = Queue<int>::Sender();
      std::mt19937 rng(round);
      const int stop_after = std::uniform_int_distribution<int>(0, kPerThread)(rng);
      std::vector<std::thread> producers;
      for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([tx = tx, t, stop = group.stop_token(), stop_after] {
          for (int i = 0; i < kPerThread; ++i) {
            if (t == 0 && i == stop_after) stop.cancel();
            (void)tx.push(t * kPerThread + i);
          }
          if (t == 0) stop.cancel();
        });
      }
      for (auto& p : producers) p.join();
      co_await group.close(10s);
      std::vector<int> all;
      while (auto v = taken_rx.try_recv()) all.push_back(*v);
      while (auto v = rx.try_recv()) all.push_back(*v);
      co_return all;
    }(round));
    std::sort(seen.begin(), seen.end());
    std::vector<int> expected(kThreads * kPerThread);
    for (int i = 0; i < kThreads * kPerThread; ++i) expected[i] = i;
    ASSERT_EQ(seen, expected) << "round " << round;
  }
}

TEST_F(MultiThreaded, NextOrStopEndsWhenTheStreamEnds) {
  run([]() -> asio::awaitable<void> {
    CancelToken stop;
    auto [tx, rx] = Channel<int>::create(2);
    EXPECT_TRUE(tx.try_send(1).has_value());
    tx.close();
    EXPECT_EQ(co_await next_or_stop(rx, stop), std::optional<int>(1));
    EXPECT_EQ(co_await next_or_stop(rx, stop), std::nullopt);
  }());
}

}  // namespace
}  // namespace tl::async
