#include "platform/async/mutex.hpp"
#include "platform/async/rw_lock.hpp"

#include "platform/async/race.hpp"
#include "platform/async/spawn.hpp"
#include "test_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace tl::async {
namespace {

using testing::MultiThreaded;
using namespace std::chrono_literals;

// Gives other tasks a turn without relying on time.
asio::awaitable<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

struct Shared {
  Mutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long counter = 0;  // guarded by `mutex` only
};

TEST_F(MultiThreaded, MutexExcludesManyTasksEvenWhenSomeGiveUp) {
  constexpr int kTasks = 16;
  constexpr int kRounds = 300;
  auto shared = std::make_shared<Shared>();
  long expected = run([](std::shared_ptr<Shared> s) -> asio::awaitable<long> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<JoinHandle<long>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(spawn(ex, [](std::shared_ptr<Shared> s, int t) -> asio::awaitable<long> {
        long mine = 0;
        for (int i = 0; i < kRounds; ++i) {
          // Every third attempt gives up at once: lock handoffs racing a
          // cancellation must not leak the lock.
          std::optional<Mutex::Guard> guard;
          if ((i + t) % 3 == 0) {
            auto r = co_await with_timeout(0ms, s->mutex.lock());
            if (!r) continue;
            guard.emplace(std::move(*r));
          } else {
            guard.emplace(co_await s->mutex.lock());
          }
          if (s->inside.fetch_add(1) != 0) s->overlap = true;
          long before = s->counter;
          co_await yield_now();
          s->counter = before + 1;
          s->inside.fetch_sub(1);
          ++mine;
        }
        co_return mine;
      }(s, t)));
    }
    long total = 0;
    for (auto& h : tasks) total += (co_await h.join()).value();
    co_return total;
  }(shared));
  EXPECT_FALSE(shared->overlap.load());
  EXPECT_EQ(shared->counter, expected);
  EXPECT_TRUE(shared->mutex.try_lock().has_value()) << "lock leaked";
}

TEST_F(MultiThreaded, RwLockReadersShareWritersExclude) {
  run([]() -> asio::awaitable<void> {
    RwLock lock;
    auto r1 = co_await lock.read();
    auto r2 = co_await lock.read();  // readers together
    EXPECT_FALSE(lock.try_write().has_value());
    r1.unlock();
    r2.unlock();
    auto w = co_await lock.write();
    EXPECT_FALSE(lock.try_read().has_value());
    EXPECT_FALSE(lock.try_write().has_value());
    w.unlock();
    EXPECT_TRUE(lock.try_read().has_value());
  }());
}

TEST_F(MultiThreaded, WaitingWriterHoldsBackNewReadersAndGoesFirst) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto lock = std::make_shared<RwLock>();
    auto reader = co_await lock->read();
    auto order = std::make_shared<std::vector<std::string>>();
    auto order_mutex = std::make_shared<Mutex>();
    auto writer =
        spawn(ex, [](std::shared_ptr<RwLock> l, std::shared_ptr<std::vector<std::string>> o) -> asio::awaitable<void> {
          auto w = co_await l->write();
          o->push_back("writer");
        }(lock, order));
    // Wait until the writer is queued: then a new reader may not jump in.
    while (lock->try_read().has_value()) co_await yield_now();
    auto late_reader =
        spawn(ex, [](std::shared_ptr<RwLock> l, std::shared_ptr<std::vector<std::string>> o) -> asio::awaitable<void> {
          auto r = co_await l->read();
          o->push_back("late reader");
        }(lock, order));
    reader.unlock();
    co_await writer.join();
    co_await late_reader.join();
    EXPECT_EQ(*order, (std::vector<std::string>{"writer", "late reader"}));
  }());
}

TEST_F(MultiThreaded, WriterIsNotStarvedByOverlappingReaders) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto lock = std::make_shared<RwLock>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<JoinHandle<void>> readers;
    for (int i = 0; i < 6; ++i) {
      readers.push_back(
          spawn(ex, [](std::shared_ptr<RwLock> l, std::shared_ptr<std::atomic<bool>> stop) -> asio::awaitable<void> {
            while (!stop->load()) {
              auto r = co_await l->read();
              co_await yield_now();  // holds overlap with the other readers
            }
          }(lock, stop)));
    }
    co_await yield_now();
    auto w = co_await with_timeout(10s, lock->write());
    EXPECT_TRUE(w.has_value()) << "writer starved";
    stop->store(true);
    if (w) w->unlock();
    for (auto& r : readers) co_await r.join();
  }());
}

TEST_F(MultiThreaded, RwLockInvariantsHoldUnderContentionAndCancellation) {
  struct State {
    RwLock lock;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> broken{false};
    std::atomic<int> max_readers{0};
  };
  auto st = std::make_shared<State>();
  run([](std::shared_ptr<State> st) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 12; ++t) {
      tasks.push_back(spawn(ex, [](std::shared_ptr<State> st, int t) -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          bool write = (i + t) % 4 == 0;
          bool impatient = (i + t) % 5 == 0;
          if (write) {
            std::optional<RwLock::WriteGuard> g;
            if (impatient) {
              auto r = co_await with_timeout(0ms, st->lock.write());
              if (!r) continue;
              g.emplace(std::move(*r));
            } else {
              g.emplace(co_await st->lock.write());
            }
            if (st->writers.fetch_add(1) != 0 || st->readers.load() != 0) st->broken = true;
            co_await yield_now();
            st->writers.fetch_sub(1);
          } else {
            std::optional<RwLock::ReadGuard> g;
            if (impatient) {
              auto r = co_await with_timeout(0ms, st->lock.read());
              if (!r) continue;
              g.emplace(std::move(*r));
            } else {
              g.emplace(co_await st->lock.read());
            }
            int now = st->readers.fetch_add(1) + 1;
            int prev = st->max_readers.load();
            while (now > prev && !st->max_readers.compare_exchange_weak(prev, now)) {}
            if (st->writers.load() != 0) st->broken = true;
            co_await yield_now();
            st->readers.fetch_sub(1);
          }
        }
      }(st, t)));
    }
    for (auto& h : tasks) EXPECT_TRUE((co_await h.join()).has_value());
  }(st));
  EXPECT_FALSE(st->broken.load());
  EXPECT_TRUE(st->lock.try_write().has_value()) << "a hold leaked";
}

}  // namespace
}  // namespace tl::async
