#include "platform/async/run_on.hpp"

#include "platform/async/one_shot.hpp"
#include "platform/async/owner_check.hpp"
#include "platform/async/spawn.hpp"
#include "support/run_async.hpp"
#include "test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tl::async {
namespace {

using testing::MultiThreaded;
using namespace std::chrono_literals;

asio::awaitable<int> wait_for(OneShot<int>::Receiver rx) {
  auto v = co_await rx.recv();
  co_return v.value_or(-1);
}

asio::awaitable<int> hop(asio::any_io_executor owner, OneShot<int>::Receiver rx, std::shared_ptr<int> seen = {}) {
  const int v = co_await run_on(owner, wait_for(std::move(rx)));
  if (seen) *seen = v;
  co_return v;
}

asio::awaitable<int> throw_on_owner(asio::any_io_executor owner) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  if (here != owner) throw std::logic_error("not on the owner");
  throw std::runtime_error("refused on the owner");
}

TEST_F(MultiThreaded, RunOnHandsBackTheValueOrWhatTheWorkThrew) {
  run([]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const auto owner = new_strand(ex);
    auto [tx, rx] = OneShot<int>::create();
    (void)tx.send(42);
    EXPECT_EQ(co_await run_on(owner, wait_for(std::move(rx))), 42);
    try {
      (void)co_await run_on(owner, throw_on_owner(owner));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "refused on the owner");
    }
  }());
}

TEST_F(MultiThreaded, ACancelledCallerCancelsTheWorkOnTheOwnerAndWaitsForIt) {
  run([]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto [tx, rx] = OneShot<int>::create();
    auto caller = spawn(ex, hop(new_strand(ex), std::move(rx)), "caller");
    // The abort reaches the work on the owner while it waits for a value that
    // never comes; the work throws there, and the caller with it.
    caller.abort();
    auto out = co_await caller.join();
    EXPECT_FALSE(out.has_value());
    if (!out) {
      EXPECT_EQ(out.error().kind, JoinError::Kind::cancelled);
    }
  }());
}

// The caller's abort is queued on its strand before the work's last step on
// the owner: the cancellation it forwards lands on the owner behind that
// step, and the work's result reaches the caller, which ends with its task,
// before the cancellation runs on the owner. On one thread that order is
// fixed; the late cancellation must find nothing of the caller to touch.
TEST(RunOn, ACancellationThatReachesTheOwnerAfterTheCallerEndedTouchesNothingOfIt) {
  for (int round = 0; round < 50; ++round) {
    asio::io_context io;
    const asio::any_io_executor ex = io.get_executor();
    auto [tx, rx] = OneShot<int>::create();
    auto seen = std::make_shared<int>(-1);
    std::optional<JoinHandle<int>> caller = spawn(ex, hop(new_strand(ex), std::move(rx), seen), "caller");
    io.poll();
    io.restart();
    caller.reset();  // the last handle: aborts the task
    ASSERT_TRUE(tx.send(round).has_value());
    io.run();
    // The work had ended: its value reached the caller despite the abort.
    EXPECT_EQ(*seen, round);
  }
}

// Whether the work, after a wait of its own, runs on `owner`.
asio::awaitable<bool> on_owner_after_a_wait(asio::any_io_executor owner) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return OwnerCheck(owner).on_owner();
}

asio::awaitable<int> nothing() { co_return 0; }

// A caller whose hop has just come back resumes inside the owner's turn: on
// the owner's thread, but not on the owner. The work must still hop, or its
// steps after a wait run off the owner.
TEST(RunOn, RunOnOwnerAndCallOnRunTheWorkOnTheOwnerWhereverTheCallerResumed) {
  asio::io_context io;
  const auto owner = new_strand(io.get_executor());
  auto caller = [](asio::any_io_executor owner) -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> seen;
    seen.push_back(co_await run_on_owner(owner, on_owner_after_a_wait(owner)));
    (void)co_await run_on(owner, nothing());
    seen.push_back(co_await run_on_owner(owner, on_owner_after_a_wait(owner)));
    (void)co_await run_on(owner, nothing());
    seen.push_back(co_await call_on(owner, [&] { return OwnerCheck(owner).on_owner(); }));
    // On the owner already, the work runs right there.
    seen.push_back(co_await run_on(owner, [](asio::any_io_executor o) -> asio::awaitable<bool> {
      co_return co_await run_on_owner(o, on_owner_after_a_wait(o));
    }(owner)));
    co_return seen;
  };
  EXPECT_EQ(tl::test::run_async(io, caller(owner)), (std::vector<bool>{true, true, true, true}));
}

TEST(RunOn, CallOnWithoutAnOwnerRunsTheStepRightHere) {
  int calls = 0;
  auto step = [&] { return ++calls; };
  EXPECT_EQ(tl::test::run_async(call_on(asio::any_io_executor{}, step)), 1);
  auto void_step = [](int& n) -> asio::awaitable<int> {
    co_await call_on(asio::any_io_executor{}, [&] { ++n; });
    co_return n;
  };
  EXPECT_EQ(tl::test::run_async(void_step(calls)), 2);
}

}  // namespace
}  // namespace tl::async
