#include "platform/async/cancel_token.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/watch.hpp"

#include "platform/async/race.hpp"
#include "platform/async/spawn.hpp"
#include "test_support.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <numeric>
#include <thread>

namespace tl::async {
namespace {

using testing::MultiThreaded;
using namespace std::chrono_literals;

TEST_F(MultiThreaded, WatchReceiverSeesTheLatestValueAndTheSendersEnd) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = Watch<int>::create(0);
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    tx.send(2);  // 1 is skipped: only the latest counts
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.get(), 2);
    EXPECT_FALSE((co_await with_timeout(5ms, rx.changed())).has_value());
    auto late = tx.subscribe();
    tx.send(3);
    tx = Watch<int>::Sender();  // the sender goes after a last value
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.get(), 3);
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_TRUE(co_await late.changed());
    EXPECT_FALSE(co_await late.changed());
  }());
}

TEST_F(MultiThreaded, WatchWakesEveryWaitingReceiverFromAForeignThread) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = Watch<bool>::create(false);
    std::vector<JoinHandle<bool>> waiters;
    for (int i = 0; i < 8; ++i) {
      waiters.push_back(spawn(ex, [](Watch<bool>::Receiver rx) -> asio::awaitable<bool> {
        while (!rx.get_and_mark_seen()) {
          if (!co_await rx.changed()) co_return false;
        }
        co_return true;
      }(rx)));
    }
    std::thread foreign([&tx] { tx.send(true); });
    for (auto& w : waiters) EXPECT_TRUE((co_await w.join()).value());
    foreign.join();
  }());
}

TEST_F(MultiThreaded, CancelTokenWakesWaitersAndStaysCancelled) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    CancelToken token;
    auto copy = token;
    auto waiter = spawn(ex, [](CancelToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(copy));
    EXPECT_FALSE(token.is_cancelled());
    std::thread foreign([token] { token.cancel(); });
    EXPECT_TRUE((co_await waiter.join()).has_value());
    foreign.join();
    EXPECT_TRUE(copy.is_cancelled());
    co_await copy.cancelled();  // at once
  }());
}

TEST_F(MultiThreaded, BoundedChannelPushesBackOnAFullSender) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = Channel<int>::create(2);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE((co_await tx.send(2)).has_value());
    auto full = tx.try_send(3);
    EXPECT_TRUE(!full.has_value() && std::holds_alternative<Channel<int>::Full>(full.error()));
    EXPECT_FALSE((co_await with_timeout(5ms, tx.send(3))).has_value()) << "send must wait for room";

    auto blocked = spawn(
        ex, [](Channel<int>::Sender tx) -> asio::awaitable<bool> { co_return (co_await tx.send(3)).has_value(); }(tx));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));  // makes room
    EXPECT_TRUE((co_await blocked.join()).value());
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(3));

    rx.close();
    auto closed = tx.try_send(4);
    EXPECT_TRUE(!closed.has_value() && std::get<Closed<int>>(closed.error()).value == 4);
    auto closed_send = co_await tx.send(5);
    EXPECT_EQ(closed_send.error().value, 5);
  }());
}

TEST_F(MultiThreaded, BoundedChannelCarriesEveryValueOnceUnderContention) {
  constexpr int kProducers = 6;
  constexpr int kEach = 500;
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = Channel<int>::create(4);
    std::vector<JoinHandle<void>> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(spawn(ex, [](Channel<int>::Sender tx, int p) -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE((co_await tx.send(p * kEach + i)).has_value());
      }(tx, p)));
    }
    tx = Channel<int>::Sender();
    std::vector<JoinHandle<std::vector<int>>> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.push_back(spawn(ex, [](Channel<int>::Receiver rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> mine;
        while (auto v = co_await rx.recv()) mine.push_back(*v);
        co_return mine;
      }(rx)));
    }
    rx = Channel<int>::Receiver();
    for (auto& p : producers) co_await p.join();
    std::vector<int> all;
    for (auto& c : consumers) {
      auto part = (co_await c.join()).value();
      all.insert(all.end(), part.begin(), part.end());
    }
    co_return all;
  }());
  std::sort(got.begin(), got.end());
  std::vector<int> expected(kProducers * kEach);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace tl::async
