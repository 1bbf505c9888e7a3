#include "platform/async/notify.hpp"

#include "platform/async/race.hpp"
#include "platform/async/spawn.hpp"
#include "test_support.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <thread>

namespace tl::async {
namespace {

using testing::MultiThreaded;
using namespace std::chrono_literals;

TEST_F(MultiThreaded, NotifyOneBeforeWaitingLeavesOnePermit) {
  run([]() -> asio::awaitable<void> {
    Notify n;
    n.notify_one();
    n.notify_one();  // permits do not add up
    co_await n.notified();
    auto second = co_await with_timeout(20ms, n.notified());
    EXPECT_FALSE(second.has_value());
  }());
}

TEST_F(MultiThreaded, NotifyWaitersWakesOnlyThoseWaitingAndStoresNothing) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto n = std::make_shared<Notify>();
    auto parked = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 8; ++i) {
      auto ticket = n->prepare();  // registered before the notify below
      waiters.push_back(spawn(ex, [](std::shared_ptr<Notify> n, Notify::Ticket t) -> asio::awaitable<void> {
        co_await n->notified(t);
      }(n, ticket)));
    }
    n->notify_waiters();
    for (auto& w : waiters) EXPECT_TRUE((co_await w.join()).has_value());
    auto later = co_await with_timeout(20ms, n->notified());
    EXPECT_FALSE(later.has_value()) << "notify_waiters must not leave a permit";
  }());
}

TEST_F(MultiThreaded, TicketTakenBeforeTheCheckCatchesANotifyInBetween) {
  run([]() -> asio::awaitable<void> {
    Notify n;
    auto ticket = n.prepare();
    n.notify_waiters();  // lands between "look at the state" and "wait"
    auto r = co_await with_timeout(10s, n.notified(ticket));
    EXPECT_TRUE(r.has_value());
  }());
}

TEST_F(MultiThreaded, EveryNotifyOneFromForeignThreadsWakesSomeone) {
  // 4 foreign threads x 250 notify_one against 4 waiting tasks that each
  // count wake-ups: every notify is consumed either by a woken waiter or as
  // the single stored permit, so the waiters together see at least
  // 1000 - (number of times a permit was overwritten). Stronger and exact:
  // a ping-pong where each notify is answered before the next is sent.
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ping = std::make_shared<Notify>();
    auto pong = std::make_shared<Notify>();
    constexpr int kRounds = 2000;
    auto responder = spawn(ex, [](std::shared_ptr<Notify> ping, std::shared_ptr<Notify> pong) -> asio::awaitable<int> {
      int n = 0;
      for (int i = 0; i < kRounds; ++i) {
        co_await ping->notified();
        ++n;
        pong->notify_one();
      }
      co_return n;
    }(ping, pong));
    std::atomic<int> answered{0};
    std::thread foreign([&] {
      for (int i = 0; i < kRounds; ++i) {
        ping->notify_one();
        // The foreign side waits for the answer with a plain spin on a flag
        // set by a task, so every notify_one crosses threads.
        while (answered.load() <= i) std::this_thread::yield();
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      co_await pong->notified();
      answered.fetch_add(1);
    }
    foreign.join();
    EXPECT_EQ((co_await responder.join()).value(), kRounds);
  }());
}

TEST_F(MultiThreaded, NotificationHandedToACancelledWaiterIsPassedOn) {
  // Many rounds of: one waiter races a timer that has already expired while a
  // notify_one is sent at the same moment. Whatever the timing, the
  // notification must end up with the second, patient waiter or as a permit.
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 300; ++round) {
      auto n = std::make_shared<Notify>();
      auto impatient = spawn(ex, [](std::shared_ptr<Notify> n) -> asio::awaitable<bool> {
        auto r = co_await with_timeout(0ms, n->notified());
        co_return r.has_value();
      }(n));
      n->notify_one();
      bool impatient_got_it = (co_await impatient.join()).value();
      if (!impatient_got_it) {
        auto r = co_await with_timeout(10s, n->notified());
        EXPECT_TRUE(r.has_value()) << "round " << round << ": notification lost";
      }
    }
  }());
}

}  // namespace
}  // namespace tl::async
