#include "platform/async/cancel_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace tl::async {
namespace {

using testing::MultiThreaded;

TEST_F(MultiThreaded, ChildIsCancelledWithItsParentOnly) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    CancelToken room;
    CancelToken audio = room.child();
    CancelToken nested = audio.child();

    CancelToken first_audio = room.child();
    first_audio.cancel();
    EXPECT_FALSE(room.is_cancelled()) << "a child never cancels its parent";
    EXPECT_FALSE(audio.is_cancelled()) << "nor its siblings";

    auto waiter = spawn(ex, [](CancelToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(nested));
    std::thread foreign([room] { room.cancel(); });
    EXPECT_TRUE((co_await waiter.join()).has_value());
    foreign.join();
    EXPECT_TRUE(audio.is_cancelled());
    EXPECT_TRUE(nested.is_cancelled());
  }());
}

TEST(CancelTokenChild, OfACancelledParentIsCancelledAtOnce) {
  CancelToken parent;
  parent.cancel();
  EXPECT_TRUE(parent.child().is_cancelled());
  EXPECT_TRUE(parent.child().child().is_cancelled());
}

TEST(CancelTokenChild, CopiesShareTheChildsState) {
  CancelToken parent;
  CancelToken child = parent.child();
  CancelToken copy = child;
  parent.cancel();
  EXPECT_TRUE(copy.is_cancelled());
}

TEST(CancelTokenChild, NoChildEscapesACancelRacingItsCreation) {
  for (int round = 0; round < 200; ++round) {
    CancelToken parent;
    std::vector<CancelToken> children;
    std::thread foreign([parent] { parent.cancel(); });
    for (int i = 0; i < 50; ++i) children.push_back(parent.child());
    foreign.join();
    for (const auto& c : children) ASSERT_TRUE(c.is_cancelled()) << "round " << round;
  }
}

// The preparation threads of the capture wait this way for their room's end.
TEST(CancelTokenWaitBlocking, APlainThreadWakesWhenAnAncestorIsCancelled) {
  CancelToken room;
  CancelToken audio = room.child();
  CancelToken nested = audio.child();
  std::atomic<bool> woke{false};
  std::thread waiting([&] {
    nested.wait_blocking();
    woke = true;
  });
  EXPECT_FALSE(woke.load());
  room.cancel();
  waiting.join();
  EXPECT_TRUE(woke.load());
  // Once cancelled, it answers at once.
  nested.wait_blocking();
  room.wait_blocking();
}

}  // namespace
}  // namespace tl::async
