#pragma once
// An engine on a single-threaded runtime, as the agent runs it, against the
// test SFU. The runtime's thread drives the engine's tasks; the test thread
// hands it work and reads the SFU's events. Every record logged goes into a
// capture that each test checks for secrets.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "platform/async/one_shot.hpp"
#include "platform/async/race.hpp"
#include "platform/async/runtime.hpp"
#include "platform/rtc/audio_source.hpp"
#include "platform/signal/sfu_process.hpp"
#include "room/engine/rtc_engine.hpp"

namespace tl::engine::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;

inline const std::string kToken = "eyJ.engine-road-token.sig";
inline const std::string kTurnUser = "turn-user-3f9a";
inline const std::string kTurnPassword = "turn-pass-81c2";

struct Record {
  log::Level level;
  std::string target, message;
};

class Capture : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex_);
    records_.push_back({level, std::string(target), std::string(message)});
  }
  std::size_t mark() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }
  // Records from `from` on whose message contains `part`.
  std::vector<Record> find(std::string_view part, std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (std::size_t i = from; i < records_.size(); ++i)
      if (records_[i].message.find(part) != std::string::npos) out.push_back(records_[i]);
    return out;
  }
  static Capture& get() {
    static Capture* c = [] {
      auto owned = std::make_unique<Capture>();
      auto* raw = owned.get();
      log::install(std::move(owned), log::Level::trace);
      return raw;
    }();
    return *c;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Feeds a sine into the source in real time, 10 ms per frame.
class ToneFeeder {
 public:
  ToneFeeder(std::shared_ptr<rtc::AudioSource> source, double freq) : source_(std::move(source)) {
    thread_ = std::thread([this, freq] {
      const std::uint32_t rate = source_->sample_rate(), n = rate / 100;
      std::vector<std::int16_t> buf(n);
      double phase = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        for (auto& v : buf) {
          v = static_cast<std::int16_t>(std::lround(std::sin(phase) * 12000));
          phase += 2 * M_PI * freq / rate;
        }
        (void)source_->capture_frame({buf, rate, 1, n});
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~ToneFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<rtc::AudioSource> source_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_mark_ = Capture::get().mark();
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
    for (const auto& secret : {kToken, kTurnUser, kTurnPassword})
      EXPECT_TRUE(Capture::get().find(secret, log_mark_).empty()) << "logged a secret: " << secret;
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
  // Connects and keeps the engine for the test (closed at the end).
  void connect_engine(const tl::test::SfuProcess& sfu, EngineOptions o) {
    auto r = connect(sfu, std::move(o));
    ASSERT_TRUE(r) << r.error().text();
    engine_ = r->engine;
    events_.emplace(std::move(r->events));
    join_ = std::move(r->join);
  }

  // The next engine event that `pick` accepts, skipping others; none within
  // the limit gives nullopt.
  template <class E>
  std::optional<E> next_event(std::chrono::milliseconds limit = 10s) {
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
      }
    }
    return std::nullopt;
  }

  std::shared_ptr<RtcSession> session() {
    auto guard = run(engine_->session());
    EXPECT_TRUE(guard);
    return guard ? guard->session : nullptr;
  }

  Capture& logs() { return Capture::get(); }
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
