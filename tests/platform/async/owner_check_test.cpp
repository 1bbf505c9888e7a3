#include "platform/async/owner_check.hpp"

#include "platform/async/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tl::async {
namespace {

// Where `check` answers, run as a handler on `where`.
bool on_owner_from(const OwnerCheck& check, const asio::any_io_executor& where) {
  std::promise<bool> answer;
  asio::post(where, [&] { answer.set_value(check.on_owner()); });
  return answer.get_future().get();
}

bool on_owner_from_thread(const OwnerCheck& check) {
  bool answer = true;
  std::thread([&] { answer = check.on_owner(); }).join();
  return answer;
}

TEST(OwnerCheck, AStrandOwnsOnlyWhatRunsOnIt) {
  auto rt = MultiThreadRuntime::build(2);
  ASSERT_TRUE(rt.has_value());
  const asio::any_io_executor owner = asio::make_strand((*rt)->executor());
  const asio::any_io_executor other = asio::make_strand((*rt)->executor());
  const OwnerCheck check(owner);

  EXPECT_TRUE(on_owner_from(check, owner));
  EXPECT_FALSE(on_owner_from(check, other)) << "another strand of the same runtime is not the owner";
  EXPECT_FALSE(on_owner_from(check, (*rt)->executor())) << "nor is the bare runtime";
  EXPECT_FALSE(on_owner_from_thread(check)) << "nor a foreign thread";
  EXPECT_FALSE(check.on_owner()) << "nor the test's own thread";
}

TEST(OwnerCheck, ASingleThreadRuntimeOwnsItsTasks) {
  auto rt = SingleThreadRuntime::build();
  ASSERT_TRUE(rt.has_value());
  const OwnerCheck check((*rt)->executor());

  auto answer = (*rt)->block_on([](const OwnerCheck* c) -> asio::awaitable<bool> {
    // A task spawned on the runtime runs on a strand of its own, on the
    // runtime's one thread.
    auto ex = co_await asio::this_coro::executor;
    auto task = spawn(ex, [](const OwnerCheck* c) -> asio::awaitable<bool> { co_return c->on_owner(); }(c));
    auto inner = co_await task.join();
    co_return inner.value_or(false) && c->on_owner();
  }(&check));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer);
  EXPECT_FALSE(on_owner_from_thread(check));
}

TEST(OwnerCheck, UnboundPassesEverywhere) {
  const OwnerCheck check;
  EXPECT_FALSE(check.bound());
  EXPECT_TRUE(check.on_owner());
  EXPECT_TRUE(on_owner_from_thread(check));
}

TEST(OwnerCheckDeathTest, StopsTheProcessOffTheOwnerNamingTheState) {
  if (!owner_checks_on()) GTEST_SKIP() << "owner checks are off in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto rt = MultiThreadRuntime::build(1);
        const OwnerCheck check(asio::make_strand((*rt)->executor()));
        check.check("RoomSession::remote_participants");
      },
      "owned state touched off its owner: RoomSession::remote_participants");
}

}  // namespace
}  // namespace tl::async
