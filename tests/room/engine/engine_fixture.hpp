#pragma once
// An engine on a single-threaded runtime, as the agent runs it, against the
// test SFU. The runtime's thread drives the engine's tasks; the test thread
// hands it work and reads the SFU's events. Every record logged goes into a
// capture that each test checks for secrets.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "platform/async/one_shot.hpp"
#include "platform/async/race.hpp"
#include "platform/async/run_on.hpp"
#include "platform/async/runtime.hpp"
#include "platform/rtc/audio_source.hpp"
#include "platform/signal/sfu_process.hpp"
#include "room/engine/rtc_engine.hpp"
#include "support/log_capture.hpp"
#include "support/tone_feeder.hpp"

namespace tl::engine::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;

inline const std::string kToken = "eyJ.engine-road-token.sig";
inline const std::string kTurnUser = "turn-user-3f9a";
inline const std::string kTurnPassword = "turn-pass-81c2";

using Capture = tl::test::LogCapture;
using tl::test::ToneFeeder;

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_mark_ = Capture::installed().mark();
    rt_ = std::move(async::SingleThreadRuntime::build().value());
    auto [tx, rx] = async::OneShot<std::monostate>::create();
    stop_ = std::move(tx);
    runner_ = std::thread([this, rx = std::move(rx)]() mutable {
      auto main = [](async::OneShot<std::monostate>::Receiver r) -> asio::awaitable<void> { (void)co_await r.recv(); };
      (void)rt_->block_on(main(std::move(rx)));
    });
  }

  void TearDown() override {
    if (engine_) run(engine_->close(DisconnectReason::ClientInitiated));
    engine_.reset();
    events_.reset();
    (void)stop_.send(std::monostate{});
    runner_.join();
    EXPECT_TRUE(tl::test::no_secret_logged({kToken, kTurnUser, kTurnPassword}, log_mark_));
  }

  // The result travels in an optional: the future needs a default value.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(w); };
    return std::move(*asio::co_spawn(rt_->executor(), wrapped(std::move(work)), asio::use_future).get());
  }
  void run(asio::awaitable<void> work) { asio::co_spawn(rt_->executor(), std::move(work), asio::use_future).get(); }

  EngineOptions options() const {
    EngineOptions o;
    o.rtc_config.ice_local_addresses = {"127.0.0.1"};
    return o;
  }

  EngineResult<RtcEngine::Connected> connect(const tl::test::SfuProcess& sfu, EngineOptions o) {
    return run(RtcEngine::connect(sfu.url(), kToken, std::move(o)));
  }
  // Connects and keeps the engine for the test (closed at the end). A failed
  // connect ends only this function: callers wrap it in
  // ASSERT_NO_FATAL_FAILURE, or the test would go on with no engine (a peer
  // that died during the join made such a test crash the whole suite).
  void connect_engine(const tl::test::SfuProcess& sfu, EngineOptions o) {
    auto r = connect(sfu, std::move(o));
    ASSERT_TRUE(r) << r.error().text();
    engine_ = r->engine;
    events_.emplace(std::move(r->events));
    join_ = std::move(r->join);
  }

  // The next engine event of kind E; none within the limit gives nullopt.
  // Events of other kinds that come first are dropped, or kept in `skipped`
  // when the test must see them in either order.
  template <class E>
  std::optional<E> next_event(std::chrono::milliseconds limit = 10s, std::vector<EngineEvent>* skipped = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto* rx = &*events_;
      auto got = run([](async::Queue<EngineEvent>::Receiver* r) -> asio::awaitable<std::optional<EngineEvent>> {
        auto e = co_await async::with_timeout(200ms, r->recv());
        if (!e) co_return std::nullopt;
        co_return std::move(*e);
      }(rx));
      if (got) {
        if (auto* e = std::get_if<E>(&*got)) return std::move(*e);
        if (skipped) skipped->push_back(std::move(*got));
      }
    }
    return std::nullopt;
  }

  // Runs `step` on the engine's strand, which owns the engine's and its
  // sessions' state, and hands back what it gave.
  template <class F>
  auto on_strand(F step) {
    return run(async::call_on(engine_->strand(), std::move(step)));
  }

  std::shared_ptr<RtcSession> session() {
    auto guard = run(engine_->session());
    EXPECT_TRUE(guard);
    return guard ? guard->session : nullptr;
  }

  // Until the SFU's reliable channel on the subscriber connection is open on
  // our side, at most 10 s.
  bool subscriber_channel_open() {
    auto s = session();
    for (int i = 0; s && i < 200; ++i) {
      auto dc = on_strand([&] { return s->data_channel(SignalTarget::Subscriber, DataPacketKind::Reliable); });
      if (dc && dc->state() == rtc::DataChannelState::Open) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Records from `from` on whose message contains `part`.
  std::vector<tl::test::LogRecord> find(std::string_view part, std::size_t from) const {
    std::vector<tl::test::LogRecord> out;
    for (auto& r : Capture::installed().records(from))
      if (r.message.find(part) != std::string::npos) out.push_back(std::move(r));
    return out;
  }
  std::size_t log_now() const { return Capture::installed().mark(); }
  std::size_t log_mark() const { return log_mark_; }

  std::unique_ptr<async::SingleThreadRuntime> rt_;
  async::OneShot<std::monostate>::Sender stop_;
  std::thread runner_;
  std::size_t log_mark_ = 0;
  std::shared_ptr<RtcEngine> engine_;
  std::optional<async::Queue<EngineEvent>::Receiver> events_;
  livekit::JoinResponse join_;
};

}  // namespace tl::engine::test
