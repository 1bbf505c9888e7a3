#include "platform/async/signal_stream.hpp"

#include "platform/async/race.hpp"
#include "test_support.hpp"

#include <boost/asio/this_coro.hpp>

#include <csignal>

namespace tl::async {
namespace {

using testing::MultiThreaded;
using namespace std::chrono_literals;

TEST_F(MultiThreaded, SignalRaisedBeforeWaitingIsKeptForTheFirstRecv) {
  run([]() -> asio::awaitable<void> {
    auto usr1 = SignalStream::listen(co_await asio::this_coro::executor, SIGUSR1);
    EXPECT_TRUE(usr1.has_value());
    if (!usr1) co_return;
    std::raise(SIGUSR1);
    auto got = co_await with_timeout(10s, usr1->recv());
    EXPECT_TRUE(got.has_value() && *got);
    // Nothing else pending: a short wait ends by timeout, and the stream
    // still works after that cancellation.
    EXPECT_FALSE((co_await with_timeout(5ms, usr1->recv())).has_value());
    std::raise(SIGUSR1);
    EXPECT_TRUE((co_await with_timeout(10s, usr1->recv())).value_or(false));
  }());
}

TEST_F(MultiThreaded, TwoStreamsEachSeeTheirOwnSignal) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto usr1 = SignalStream::listen(ex, SIGUSR1);
    auto usr2 = SignalStream::listen(ex, SIGUSR2);
    EXPECT_TRUE(usr1 && usr2);
    if (!usr1 || !usr2) co_return;
    std::raise(SIGUSR2);
    auto first = co_await race(usr1->recv(), usr2->recv());
    EXPECT_EQ(first.index(), 1u);
  }());
}

TEST_F(MultiThreaded, ClosedStreamEndsItsWait) {
  run([]() -> asio::awaitable<void> {
    auto usr1 = SignalStream::listen(co_await asio::this_coro::executor, SIGUSR1);
    EXPECT_TRUE(usr1.has_value());
    if (!usr1) co_return;
    usr1->close();
    EXPECT_FALSE(co_await usr1->recv());
  }());
}

TEST(SignalStreamTest, UnknownSignalIsAFailure) {
  auto rt = MultiThreadRuntime::build(1);
  ASSERT_TRUE(rt.has_value());
  auto bad = SignalStream::listen((*rt)->executor(), 12345);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Cannot listen for signal 12345");
}

}  // namespace
}  // namespace tl::async
