#include "platform/async/queue.hpp"

#include "platform/async/one_shot.hpp"
#include "platform/async/race.hpp"
#include "platform/async/spawn.hpp"
#include "test_support.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <numeric>
#include <thread>
#include <vector>

namespace tl::async {
namespace {

using testing::MultiThreaded;
using namespace std::chrono_literals;

TEST_F(MultiThreaded, QueueCloseDrainsThenEnds) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = Queue<int>::create();
    EXPECT_TRUE(tx.push(1).has_value());
    EXPECT_TRUE(tx.push(2).has_value());
    tx.close();
    auto refused = tx.push(3);
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().value, 3);
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
  }());
}

TEST_F(MultiThreaded, AWeighedQueueTellsItsSendersWhatItHolds) {
  run([]() -> asio::awaitable<void> {
    std::function<std::size_t(const std::string&)> weigh = [](const std::string& s) { return s.size(); };
    auto [tx, rx] = Queue<std::string>::create(std::move(weigh));
    EXPECT_TRUE(tx.push("abc").has_value());
    EXPECT_TRUE(tx.push("de").has_value());
    EXPECT_EQ(tx.queued(), 2u);
    EXPECT_EQ(tx.load(), 5u);
    EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("abc"));
    EXPECT_EQ(tx.queued(), 1u);
    EXPECT_EQ(tx.load(), 2u);
    rx = Queue<std::string>::Receiver();  // dropped with what it held
    EXPECT_EQ(tx.load(), 0u);
  }());
}

// Values are strings; a queued "a*" takes in any later "a*", an "a" value
// may go past queued "b*", and nothing else moves.
TEST_F(MultiThreaded, AQueuedItemTakesInALaterValueThatMayReachIt) {
  run([]() -> asio::awaitable<void> {
    std::function<std::size_t(const std::string&)> weigh = [](const std::string& s) { return s.size(); };
    auto fold = [](std::string& queued, std::string& next) {
      if (queued[0] == next[0] && next[0] == 'a') {
        queued += next.substr(1);
        next.clear();
        return FoldStep::folded;
      }
      return next[0] == 'a' && queued[0] == 'b' ? FoldStep::pass : FoldStep::stop;
    };
    const struct {
      const char* name;
      std::vector<std::string> queued;
      std::string next;
      bool folded;
      std::vector<std::string> after;
    } cases[] = {
        {"into the newest", {"c", "a1"}, "a2", true, {"c", "a12"}},
        {"past what it may pass", {"a1", "b", "b"}, "a2", true, {"a12", "b", "b"}},
        {"not past what it may not", {"a1", "c", "b"}, "a2", false, {"a1", "c", "b"}},
        {"nothing to take it", {"b"}, "a2", false, {"b"}},
        {"an empty queue", {}, "a2", false, {}},
        {"a value nobody takes", {"a1"}, "c", false, {"a1"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto [tx, rx] = Queue<std::string>::create(weigh);
      std::size_t load = 0;
      for (const auto& q : c.queued) {
        EXPECT_TRUE(tx.push(q).has_value());
        load += q.size();
      }
      std::string next = c.next;
      EXPECT_EQ(tx.fold_back(next, fold), c.folded);
      if (!c.folded) EXPECT_EQ(next, c.next) << "a value no item took is left as it was";
      // The item that took it in is weighed again.
      EXPECT_EQ(tx.load(), c.folded ? load + c.next.size() - 1 : load);
      std::vector<std::string> after;
      while (auto v = rx.try_recv()) after.push_back(std::move(*v));
      EXPECT_EQ(after, c.after);
      EXPECT_EQ(tx.load(), 0u);
    }
    {
      auto [tx, rx] = Queue<std::string>::create(weigh);
      EXPECT_TRUE(tx.push("a1").has_value());
      std::string next = "a2";
      EXPECT_FALSE(tx.fold_back(next, fold, 2)) << "a reader less far behind sees every value";
      EXPECT_EQ(next, "a2");
      EXPECT_TRUE(tx.fold_back(next, fold, 1));
      EXPECT_EQ(rx.try_recv().value_or(""), "a12");
    }
    auto [tx, rx] = Queue<std::string>::create(weigh);
    EXPECT_TRUE(tx.push("a1").has_value());
    tx.close();
    std::string next = "a2";
    EXPECT_FALSE(tx.fold_back(next, fold)) << "a closed queue takes nothing in";
    EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("a1"));
  }());
}

TEST_F(MultiThreaded, QueueEndsWhenTheLastSenderGoesAndRefusesWhenReceiversGo) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = Queue<std::string>::create();
    {
      auto copy = tx;
      EXPECT_TRUE(copy.push("kept").has_value());
    }
    EXPECT_FALSE(tx.is_closed());  // one sender left
    tx = Queue<std::string>::Sender();
    EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("kept"));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);

    auto [tx2, rx2] = Queue<std::string>::create();
    rx2 = Queue<std::string>::Receiver();
    auto refused = tx2.push("nobody listens");
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().value, "nobody listens");
  }());
}

TEST_F(MultiThreaded, QueuePushFromForeignThreadsReachesManyConsumersExactlyOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = Queue<int>::create();
    std::vector<JoinHandle<std::vector<int>>> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.push_back(spawn(ex, [](Queue<int>::Receiver rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> mine;
        while (auto v = co_await rx.recv()) mine.push_back(*v);
        co_return mine;
      }(rx)));
    }
    rx = Queue<int>::Receiver();
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([tx = tx, t] {
        for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(tx.push(t * kPerThread + i).has_value());
      });
    }
    for (auto& p : producers) p.join();
    tx = Queue<int>::Sender();  // last sender: consumers drain and end
    std::vector<int> all;
    for (auto& c : consumers) {
      auto part = (co_await c.join()).value();
      all.insert(all.end(), part.begin(), part.end());
    }
    co_return all;
  }());
  std::sort(got.begin(), got.end());
  std::vector<int> expected(kThreads * kPerThread);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);
}

TEST_F(MultiThreaded, CancelledReceiveTakesNothing) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = Queue<int>::create();
    auto timed_out = co_await with_timeout(5ms, rx.recv());
    EXPECT_FALSE(timed_out.has_value());
    EXPECT_TRUE(tx.push(7).has_value());
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(7));
  }());
}

TEST_F(MultiThreaded, QueueValuesRacingAReceiveTimeoutAreNeverLost) {
  // A foreign thread pushes while the consumer keeps giving up after 0-1 ms:
  // values that arrive as a receive is being cancelled must stay queued.
  constexpr int kCount = 3000;
  auto received = run([]() -> asio::awaitable<int> {
    auto [tx, rx] = Queue<int>::create();
    std::thread producer([tx = tx] {
      for (int i = 0; i < kCount; ++i) {
        (void)tx.push(i);
        if (i % 64 == 0) std::this_thread::sleep_for(100us);
      }
    });
    int next = 0;
    while (next < kCount) {
      auto r = co_await with_timeout(std::chrono::microseconds(next % 3 == 0 ? 0 : 500), rx.recv());
      if (!r) continue;
      EXPECT_EQ(**r, next);
      ++next;
    }
    producer.join();
    co_return next;
  }());
  EXPECT_EQ(received, kCount);
}

TEST(QueueBlocking, PlainThreadReceivesWithADeadline) {
  auto [tx, rx] = Queue<int>::create();
  auto empty = rx.recv_blocking_until(std::chrono::steady_clock::now() + 5ms);
  EXPECT_EQ(empty.error(), RecvError::empty);
  std::thread producer([tx = tx] { (void)tx.push(11); });
  auto v = rx.recv_blocking_until(std::chrono::steady_clock::now() + 10s);
  producer.join();
  EXPECT_EQ(v.value(), 11);
  tx.close();
  EXPECT_EQ(rx.recv_blocking_until(std::chrono::steady_clock::now() + 10s).error(), RecvError::closed);
}

TEST_F(MultiThreaded, OneShotDeliversAValueFromAForeignThread) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = OneShot<std::string>::create();
    std::thread foreign([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("reply").has_value()); });
    EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("reply"));
    foreign.join();
  }());
}

TEST_F(MultiThreaded, OneShotReceiverSeesADroppedSender) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = OneShot<int>::create();
    auto holder = spawn(ex, [](OneShot<int>::Sender tx) -> asio::awaitable<void> {
      co_await sleep(1ms);  // goes away without sending
    }(std::move(tx)));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    co_await holder.join();
  }());
}

TEST_F(MultiThreaded, OneShotSenderGetsTheValueBackWhenTheReceiverIsGone) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = OneShot<int>::create();
    EXPECT_FALSE(tx.is_closed());
    rx = OneShot<int>::Receiver();
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send(5);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, 5);
    co_return;
  }());
}

TEST_F(MultiThreaded, OneShotValueSurvivesACancelledReceive) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = OneShot<int>::create();
    EXPECT_FALSE((co_await with_timeout(1ms, rx.recv())).has_value());
    EXPECT_TRUE(tx.send(9).has_value());
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(9));
  }());
}

}  // namespace
}  // namespace tl::async
