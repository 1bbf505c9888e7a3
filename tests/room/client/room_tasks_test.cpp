// The room's task loops on a real runtime: one engine event at a time with a
// report for a slow one, handler failures that cost only their event, and
// batches of outgoing packets that stop at the first failure.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "room/client/room.hpp"
#include "support/log_capture.hpp"

namespace tl::room {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tl::test::LogCapture;

template <class T>
T block_on(asio::awaitable<T> work) {
  auto rt = async::SingleThreadRuntime::build();
  return std::move(*rt.value()->block_on(std::move(work)));
}

std::size_t count(std::string_view part, std::size_t from) {
  std::size_t n = 0;
  for (const auto& r : LogCapture::installed().records(from)) n += r.message.find(part) != std::string::npos;
  return n;
}

TEST(RoomTask, EventsAreHandledInOrderAndASlowOneIsReportedOnce) {
  auto mark = LogCapture::installed().mark();
  auto order = block_on([]() -> asio::awaitable<std::vector<std::string>> {
    auto [tx, rx] = async::Queue<engine::EngineEvent>::create();
    async::CancelToken stop;
    std::vector<std::string> seen;
    auto handle = [&seen](engine::EngineEvent e) -> asio::awaitable<void> {
      auto sid = std::get<engine::events::LocalTrackSubscribed>(e).track_sid;
      if (sid == "TR_slow") co_await async::sleep(400ms);
      if (sid == "TR_bad") throw std::runtime_error("handler broke");
      seen.push_back(sid);
    };
    for (const char* sid : {"TR_slow", "TR_bad", "TR_next"}) (void)tx.push(engine::events::LocalTrackSubscribed{sid});
    EngineEventHandler handler = handle;
    auto loop = engine_event_loop(std::move(handler), 100ms, std::move(rx), stop);
    auto stopper = [](async::CancelToken s, std::vector<std::string>* seen) -> asio::awaitable<void> {
      while (seen->size() < 2) co_await async::sleep(10ms);
      s.cancel();
    };
    auto ex = co_await asio::this_coro::executor;
    auto t = async::spawn(ex, stopper(stop, &seen));
    co_await std::move(loop);
    (void)co_await t.join();
    co_return seen;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"TR_slow", "TR_next"}));
  EXPECT_EQ(count("engine_event is taking too much time: LocalTrackSubscribed { track_sid: \"TR_slow\" }", mark), 1u);
  EXPECT_EQ(count("engine event handler failed", mark), 1u);
  EXPECT_EQ(count("room_task closed", mark), 1u);
}

TEST(OutgoingPackets, ABatchStopsAtItsFirstFailure) {
  const struct {
    const char* what;
    int fail_at;  // -1: none
    std::size_t packets;
    std::size_t published;
    bool ok;
  } cases[] = {
      {"all published", -1, 3, 3, true},
      {"second fails", 1, 3, 1, false},
      {"first fails", 0, 2, 0, false},
      {"empty batch", -1, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [published, ok] = block_on([](int fail_at, std::size_t n) -> asio::awaitable<std::pair<std::size_t, bool>> {
      std::size_t published = 0;
      int index = 0;
      PacketPublisher publish = [&](livekit::DataPacket) -> asio::awaitable<engine::EngineResult<>> {
        if (index++ == fail_at) co_return std::unexpected(engine::EngineError::internal("channel closed"));
        ++published;
        co_return engine::EngineResult<>{};
      };
      auto [tx, rx] = async::Queue<OutgoingPackets>::create();
      auto [reply_tx, reply_rx] = async::OneShot<RoomResult<>>::create();
      (void)tx.push(OutgoingPackets{std::vector<livekit::DataPacket>(n), std::move(reply_tx)});
      async::CancelToken stop;
      auto ex = co_await asio::this_coro::executor;
      auto task = async::spawn(ex, outgoing_data_packet_task(publish, std::move(rx), stop));
      auto reply = co_await reply_rx.recv();
      stop.cancel();
      (void)co_await task.join();
      co_return std::pair{published, reply && reply->has_value()};
    }(c.fail_at, c.packets));
    EXPECT_EQ(published, c.published);
    EXPECT_EQ(ok, c.ok);
  }
}

}  // namespace
}  // namespace tl::room
