#include "platform/async/runtime.hpp"

#include "platform/async/cancel_token.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/race.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/timer.hpp"
#include "test_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tl::async {
namespace {

using testing::MultiThreaded;
using namespace std::chrono_literals;

TEST(MultiThreadRuntimeTest, BlockOnReturnsTheMainValueFromAWorker) {
  auto rt = MultiThreadRuntime::build(2);
  ASSERT_TRUE(rt.has_value());
  auto caller = std::this_thread::get_id();
  auto r = (*rt)->block_on([](std::thread::id caller) -> asio::awaitable<int> {
    EXPECT_NE(std::this_thread::get_id(), caller);
    co_return 42;
  }(caller));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ((*rt)->worker_count(), 2u);
}

TEST(MultiThreadRuntimeTest, MainThatThrowsBecomesAFailureAndIsLogged) {
  testing::captured_log();
  auto rt = MultiThreadRuntime::build(2);
  ASSERT_TRUE(rt.has_value());
  auto r = (*rt)->block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("main exploded");
    co_return;
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().full().find("main exploded"), std::string::npos);
  auto records = testing::captured_log().records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const std::string& s) { return s.find("main exploded") != std::string::npos; }));
}

// The task's handle outlives the runtime: dropping it afterwards finds the
// task's frame gone with the runtime and posts nothing.
TEST(MultiThreadRuntimeTest, ShutdownDropsPendingTasks) {
  auto rt = MultiThreadRuntime::build(2);
  ASSERT_TRUE(rt.has_value());
  auto ran_past_sleep = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<Notify>();
  auto pending = (*rt)->block_on([](std::shared_ptr<std::atomic<bool>> flag,
                                    std::shared_ptr<Notify> started) -> asio::awaitable<JoinHandle<void>> {
    auto handle =
        spawn(co_await asio::this_coro::executor,
              [](std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<Notify> started) -> asio::awaitable<void> {
                started->notify_one();
                co_await sleep(1h);
                flag->store(true);
              }(flag, started));
    co_await started->notified();
    co_return handle;
  }(ran_past_sleep, started));
  ASSERT_TRUE(pending.has_value());
  (*rt)->shutdown();
  rt->reset();
  EXPECT_FALSE(ran_past_sleep->load());
  EXPECT_FALSE(pending->is_finished());
  *pending = {};
}

// Two tasks that each block their worker until both have arrived can only
// both get there when they run on two threads at once.
struct Rendezvous {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool arrive_and_wait(int expected) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, 10s, [&] { return arrived >= expected; });
  }
};

TEST_F(MultiThreaded, TasksOnDistinctStrandsRunInParallel) {
  Rendezvous meet;
  bool all_met = run([](Rendezvous& meet) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<JoinHandle<bool>> handles;
    for (int i = 0; i < 3; ++i) {
      handles.push_back(
          spawn(ex, [](Rendezvous& meet) -> asio::awaitable<bool> { co_return meet.arrive_and_wait(3); }(meet)));
    }
    bool ok = true;
    for (auto& h : handles) ok = (co_await h.join()).value() && ok;
    co_return ok;
  }(meet));
  EXPECT_TRUE(all_met);
}

TEST_F(MultiThreaded, SpawnedTaskThatThrowsIsLoggedAndJoinsAsFailed) {
  auto joined = run([]() -> asio::awaitable<JoinHandle<int>::Output> {
    auto h = spawn(
        co_await asio::this_coro::executor,
        []() -> asio::awaitable<int> {
          co_await sleep(0ms);
          throw std::runtime_error("handler blew up");
        }(),
        "flaky-handler");
    co_return co_await h.join();
  }());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, JoinError::Kind::failed);
  EXPECT_EQ(joined.error().what, "handler blew up");
  auto records = testing::captured_log().records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& s) {
    return s == "async task 'flaky-handler' failed: handler blew up";
  }));
}

TEST_F(MultiThreaded, AbortedTaskJoinsAsCancelled) {
  auto joined = run([]() -> asio::awaitable<JoinHandle<void>::Output> {
    auto h = spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<void> { co_await sleep(1h); }());
    co_await sleep(1ms);
    h.abort();
    co_return co_await h.join();
  }());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, JoinError::Kind::cancelled);
}

TEST_F(MultiThreaded, JoinGivenUpOnByATimerCanBeAwaitedAgain) {
  // The slow-handler report: wait for a task with a limit, report, then keep
  // waiting without one.
  auto value = run([]() -> asio::awaitable<int> {
    auto gate = std::make_shared<Notify>();
    auto h = spawn(co_await asio::this_coro::executor, [](std::shared_ptr<Notify> gate) -> asio::awaitable<int> {
      co_await gate->notified();
      co_return 5;
    }(gate));
    auto first = co_await with_timeout(5ms, h.join());
    EXPECT_FALSE(first.has_value());
    gate->notify_one();
    co_return (co_await h.join()).value();
  }());
  EXPECT_EQ(value, 5);
}

TEST_F(MultiThreaded, AbortBeforeTheTaskStartsStillCancelsIt) {
  auto joined = run([]() -> asio::awaitable<JoinHandle<void>::Output> {
    auto h = spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<void> { co_await sleep(1h); }());
    h.abort();
    co_return co_await h.join();
  }());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, JoinError::Kind::cancelled);
}

TEST(MultiThreadRuntimeTest, ThrowingBareHandlerIsLoggedAndTheWorkerKeepsRunning) {
  testing::captured_log();
  auto rt = MultiThreadRuntime::build(1);  // one worker: it must survive
  ASSERT_TRUE(rt.has_value());
  asio::post((*rt)->executor(), [] { throw std::runtime_error("bare callback threw"); });
  auto r = (*rt)->block_on([]() -> asio::awaitable<int> { co_return 1; }());
  ASSERT_TRUE(r.has_value());
  auto records = testing::captured_log().records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const std::string& s) { return s == "async handler failed: bare callback threw"; }));
}

// A task parked on something its runtime does not own (a token the test
// keeps) when the runtime goes: the wait goes with the runtime, so a wake
// afterwards resumes nothing and touches nothing the runtime freed.
TEST(SingleThreadRuntimeTest, AWaitThatOutlivesItsRuntimeIsWokenHarmlessly) {
  auto rt = SingleThreadRuntime::build();
  ASSERT_TRUE(rt.has_value());
  CancelToken token;
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  // One thread: the task reaches its wait before the main task resumes.
  auto parked = (*rt)->block_on(
      [](CancelToken token, std::shared_ptr<std::atomic<bool>> resumed) -> asio::awaitable<JoinHandle<void>> {
        auto started = std::make_shared<Notify>();
        auto handle = spawn(co_await asio::this_coro::executor,
                            [](CancelToken token, std::shared_ptr<std::atomic<bool>> resumed,
                               std::shared_ptr<Notify> started) -> asio::awaitable<void> {
                              started->notify_one();
                              co_await token.cancelled();
                              resumed->store(true);
                            }(token, resumed, started));
        co_await started->notified();
        co_return handle;
      }(token, resumed));
  ASSERT_TRUE(parked.has_value());
  rt->reset();
  token.cancel();
  EXPECT_FALSE(resumed->load());
  *parked = {};
}

TEST(SingleThreadRuntimeTest, LocalTasksRunOnTheDrivingThread) {
  auto rt = SingleThreadRuntime::build();
  ASSERT_TRUE(rt.has_value());
  std::set<std::thread::id> seen;
  std::thread dedicated([&] {
    auto& runtime = **rt;
    auto r =
        runtime.block_on([](SingleThreadRuntime& runtime, std::set<std::thread::id>& seen) -> asio::awaitable<int> {
          std::vector<JoinHandle<void>> handles;
          for (int i = 0; i < 10; ++i) {
            handles.push_back(runtime.spawn_local([](std::set<std::thread::id>& seen) -> asio::awaitable<void> {
              co_await sleep(0ms);
              seen.insert(std::this_thread::get_id());  // unsynchronised on purpose: one thread only
            }(seen)));
          }
          for (auto& h : handles) EXPECT_TRUE((co_await h.join()).has_value());
          seen.insert(std::this_thread::get_id());
          co_return 7;
        }(runtime, seen));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
    EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
  });
  dedicated.join();
  EXPECT_EQ(seen.size(), 1u);
}

TEST(SingleThreadRuntimeTest, DedicatedThreadServesCommandsUntilEverySenderIsGone) {
  // The shape of a manager thread: a runtime of its own, a command queue fed
  // from other threads, one local task per command, and an end that comes
  // from the senders going away rather than from a flag.
  auto [commands, inbox] = Queue<int>::create();
  std::atomic<long> handled_sum{0};
  std::thread manager([inbox = std::move(inbox), &handled_sum]() mutable {
    auto rt = SingleThreadRuntime::build();
    ASSERT_TRUE(rt.has_value());
    auto& runtime = **rt;
    auto done = runtime.block_on([](SingleThreadRuntime& runtime, Queue<int>::Receiver inbox,
                                    std::atomic<long>& sum) -> asio::awaitable<int> {
      int count = 0;
      auto self = std::this_thread::get_id();
      while (auto cmd = co_await inbox.recv()) {
        auto h = runtime.spawn_local([](int v, std::thread::id self, std::atomic<long>& sum) -> asio::awaitable<void> {
          EXPECT_EQ(std::this_thread::get_id(), self);
          sum += v;
          co_return;
        }(*cmd, self, sum));
        co_await h.join();
        ++count;
      }
      co_return count;
    }(runtime, std::move(inbox), handled_sum));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, 300);
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([tx = commands] {
      for (int i = 1; i <= 100; ++i) EXPECT_TRUE(tx.push(i).has_value());
    });
  }
  commands = Queue<int>::Sender();
  for (auto& s : senders) s.join();
  manager.join();
  EXPECT_EQ(handled_sum.load(), 3 * 5050);
}

TEST(SingleThreadRuntimeTest, ForeignThreadWakesALocalTask) {
  auto rt = SingleThreadRuntime::build();
  ASSERT_TRUE(rt.has_value());
  Notify notify;
  std::thread foreign;
  auto r = (*rt)->block_on([](Notify& n, std::thread& foreign) -> asio::awaitable<void> {
    foreign = std::thread([&n] { n.notify_one(); });
    co_await n.notified();
  }(notify, foreign));
  foreign.join();
  EXPECT_TRUE(r.has_value());
}

}  // namespace
}  // namespace tl::async
