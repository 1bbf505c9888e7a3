#pragma once
// A room on a single-threaded runtime, as the agent runs it, against the test
// SFU. The runtime's thread drives the room's tasks; the test thread hands it
// work and reads the SFU's events and the room's.

#include <gtest/gtest.h>

#include "platform/async/race.hpp"
#include "platform/signal/sfu_process.hpp"
#include "room/client/room.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_thread.hpp"
#include "support/tone_feeder.hpp"

namespace tl::room::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using tl::test::SfuProcess;

inline const std::string kToken = "eyJ.room-road-token.sig";

class RoomFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_mark_ = tl::test::LogCapture::installed().mark();
    runtime_.emplace();
  }

  void TearDown() override {
    if (room_) (void)run(room_->close());
    room_.reset();
    events_.reset();
    runtime_.reset();
    EXPECT_TRUE(tl::test::no_secret_logged({kToken}, log_mark_));
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return runtime_->run(std::move(work));
  }

  static RoomOptions options() {
    RoomOptions o;
    o.rtc_config.ice_local_addresses = {"127.0.0.1"};
    o.sdk_version = "0.2.16";
    return o;
  }

  RoomResult<Room::Connected> connect(const SfuProcess& sfu, RoomOptions o) {
    return run(Room::connect(sfu.url(), kToken, std::move(o)));
  }
  // Connects and keeps the room for the test. A failed connect ends only
  // this function: callers wrap it in ASSERT_NO_FATAL_FAILURE, or the test
  // would go on with no room.
  void connect_room(const SfuProcess& sfu, RoomOptions o = options()) {
    auto r = connect(sfu, std::move(o));
    ASSERT_TRUE(r) << r.error().text();
    room_.emplace(std::move(r->room));
    events_.emplace(std::move(r->events));
  }

  // The next room event within the limit; nullopt at the end of the channel
  // (which sets ended_) or when none comes.
  std::optional<RoomEvent> next_event(std::chrono::milliseconds limit = 10s) {
    if (ended_) return std::nullopt;
    auto* rx = &*events_;
    auto got = run([](async::Queue<RoomEvent>::Receiver* r,
                      std::chrono::milliseconds l) -> asio::awaitable<std::optional<std::optional<RoomEvent>>> {
      auto e = co_await async::with_timeout(l, r->recv());
      if (!e) co_return std::nullopt;
      co_return std::move(*e);
    }(rx, limit));
    if (!got) return std::nullopt;
    if (!*got) ended_ = true;
    return std::move(*got);
  }
  // The next event of kind E, skipping others.
  template <class E>
  std::optional<E> next(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) {
      auto e = next_event(200ms);
      if (e)
        if (auto* hit = std::get_if<E>(&*e)) return std::move(*hit);
    }
    return std::nullopt;
  }
  // Reads events until the channel ends; false when it does not within the limit.
  bool wait_channel_end(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) (void)next_event(200ms);
    return ended_;
  }

  // Reads the SFU's events up to now.
  static void sync(SfuProcess& sfu) { sfu.set(Json::object()); }
  static std::vector<Json> requests(SfuProcess& sfu, const std::string& kind, std::size_t from = 0) {
    sync(sfu);
    return sfu.seen([&](const Json& e) { return e.value("event", "") == "request" && e.value("kind", "") == kind; },
                    from);
  }
  static Json wait_request(SfuProcess& sfu, const std::string& kind, std::size_t from = 0,
                           std::chrono::milliseconds limit = 10s) {
    return sfu.wait_for([&](const Json& e) { return e.value("event", "") == "request" && e.value("kind", "") == kind; },
                        limit, from);
  }

  std::optional<tl::test::RuntimeThread> runtime_;
  std::size_t log_mark_ = 0;
  std::optional<Room> room_;
  std::optional<async::Queue<RoomEvent>::Receiver> events_;
  bool ended_ = false;
};

}  // namespace tl::room::test
