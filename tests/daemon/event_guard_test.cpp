#include "daemon/event_guard.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "core/config/agent_config.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/saved_session_fixture.hpp"
#include "platform/async/race.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/timer.hpp"
#include "support/fake_backend.hpp"

namespace tl::daemon {
namespace {

using testing::signed_in;
using testing::write_config;

using namespace std::chrono_literals;
namespace asio = boost::asio;

// What a handler did, seen from the test thread.
struct Trace {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
};

asio::awaitable<void> handler_body(Trace* trace, std::chrono::milliseconds runs_for) {
  trace->started = true;
  try {
    co_await async::sleep(runs_for);
  } catch (...) {
    trace->aborted = true;
    throw;
  }
  trace->finished = true;
}

SocketDispatch dispatch_for(Trace* trace, std::chrono::milliseconds runs_for) {
  return [trace, runs_for](SocketEvent) { return handler_body(trace, runs_for); };
}

class EventGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = async::MultiThreadRuntime::build(2);
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    auto t = SocketTransport::start(10s, SocketConnector{});
    ASSERT_TRUE(t);
    transport_ = *t;
    path_ = dir_.path() / "config.json";
    write_config(path_, signed_in("tok-A"));
    live_->value = signed_in("tok-A");
  }

  // Runs the guard with the saved session fed as the supervisor feeds it.
  void run(SocketEvent event, SocketDispatch dispatch) {
    auto saved = std::make_shared<SavedSessionWatch>(path_, 20ms);
    EventGuardContext ctx{live_, saved, transport_.get()};
    auto r =
        runtime_->block_on(async::race(socket_session_loop(ctx, std::move(event), std::move(dispatch)), saved->feed()));
    ASSERT_TRUE(r);
  }

  test::TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<async::MultiThreadRuntime> runtime_;
  std::shared_ptr<core::LiveAgentState> live_ = std::make_shared<core::LiveAgentState>();
  std::shared_ptr<SocketTransport> transport_;
};

TEST_F(EventGuardTest, AHandlerOfTheCurrentSessionRunsToItsEnd) {
  Trace trace;
  auto session = SocketSession::create("tok-A");
  run(SocketEvent{"eventDidStart", {}, session}, dispatch_for(&trace, 150ms));
  EXPECT_TRUE(trace.finished);
  EXPECT_FALSE(trace.aborted);
  EXPECT_FALSE(session.is_cancelled());
}

TEST_F(EventGuardTest, EventsOfAnotherSessionAreDroppedAndTheirConnectionLeftAlone) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"signed out in the file",
       [&] {
         auto s = signed_in("tok-A");
         s.is_session_valid = false;
         write_config(path_, s);
       }},
      {"new token in the file", [&] { write_config(path_, signed_in("tok-B")); }},
      {"live state moved on", [&] { live_->value = signed_in("tok-B"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(path_, signed_in("tok-A"));
    live_->value = signed_in("tok-A");
    c.change();
    Trace trace;
    auto session = SocketSession::create("tok-A");
    run(SocketEvent{"agentDidUpdate", {}, session}, dispatch_for(&trace, 0ms));
    EXPECT_FALSE(trace.started);
    EXPECT_FALSE(session.is_cancelled());
  }
  // A replaced (cancelled) connection's events go nowhere either.
  write_config(path_, signed_in("tok-A"));
  live_->value = signed_in("tok-A");
  Trace trace;
  auto old = SocketSession::create("tok-A");
  old.end();
  run(SocketEvent{"agentDidUpdate", {}, old}, dispatch_for(&trace, 0ms));
  EXPECT_FALSE(trace.started);
}

TEST_F(EventGuardTest, ASlowHandlerIsCancelledSoonAfterTheSavedTokenChanges) {
  Trace trace;
  auto session = SocketSession::create("tok-A");
  std::chrono::steady_clock::time_point changed_at;
  std::thread changer([&] {
    while (!trace.started) std::this_thread::yield();
    changed_at = std::chrono::steady_clock::now();
    write_config(path_, signed_in("tok-B"));
  });
  run(SocketEvent{"agentDidUpdate", {}, session}, dispatch_for(&trace, 60s));
  auto ended_at = std::chrono::steady_clock::now();
  changer.join();
  EXPECT_TRUE(trace.aborted);
  EXPECT_FALSE(trace.finished);
  EXPECT_TRUE(session.is_cancelled());  // the connection was abandoned
  // Checks come every 20 ms here; a loaded machine gets a wide margin.
  EXPECT_LT(ended_at - changed_at, 5s);
}

TEST_F(EventGuardTest, ACancelledConnectionEndsItsHandlerAtOnce) {
  Trace trace;
  auto session = SocketSession::create("tok-A");
  std::thread canceller([&] {
    while (!trace.started) std::this_thread::yield();
    session.end();
  });
  run(SocketEvent{"eventDidEnd", {}, session}, dispatch_for(&trace, 60s));
  canceller.join();
  EXPECT_TRUE(trace.aborted);
}

// The saved session changes while the event's handling is being prepared
// (here: as its dispatch is created), after the two checks at arrival and
// before the guard's first check: the handler must not run at all.
TEST_F(EventGuardTest, AHandlerWhoseFirstCheckFailsNeverStarts) {
  Trace trace;
  auto session = SocketSession::create("tok-A");
  SocketDispatch signs_out_as_prepared = [this, &trace](SocketEvent) {
    write_config(path_, signed_in("tok-B"));
    return handler_body(&trace, 0ms);
  };
  run(SocketEvent{"agentDidUpdate", {}, session}, signs_out_as_prepared);
  EXPECT_FALSE(trace.started);
  EXPECT_TRUE(session.is_cancelled());  // the connection was abandoned
}

// The guards' one reader of the saved session: one read per period for all
// its watchers, and none while nobody watches.
TEST(SavedSessionWatchTest, ReadsOncePerPeriodForAllWatchersAndNotWhileNobodyWatches) {
  test::TempDir dir;
  const auto path = dir.path() / "config.json";
  write_config(path, signed_in("tok-A"));
  auto rt = async::MultiThreadRuntime::build(2);
  ASSERT_TRUE(rt);
  auto& runtime = **rt;
  auto clock = std::make_shared<async::ManualClock>();
  async::set_time_source(runtime.executor(), clock);
  SavedSessionWatch saved(path, 100ms);
  auto feed = async::spawn(runtime.executor(), saved.feed(), "saved session feed");
  // Waits (without a time limit of its own: ctest's bounds the test) until
  // the feed sleeps on the manual clock.
  auto feed_sleeps = [&] {
    while (clock->sleepers() == 0) std::this_thread::yield();
  };

  clock->advance(10s);  // nobody watches: no read
  std::vector<SavedSessionWatch::Watching> watchers;
  for (int i = 0; i < 3; ++i) watchers.push_back(saved.watch());
  for (std::uint64_t period = 1; period <= 2; ++period) {
    SCOPED_TRACE(period);
    write_config(path, signed_in(period == 1 ? "tok-B" : "tok-C"));
    feed_sleeps();
    clock->advance(100ms);
    for (auto& w : watchers) {
      auto read = runtime.block_on(w.next());
      ASSERT_TRUE(read);
      EXPECT_EQ(read->serial, period);  // one read, shared
      ASSERT_TRUE(read->saved);
      EXPECT_EQ(read->saved->session_token, period == 1 ? "tok-B" : "tok-C");
    }
  }

  feed_sleeps();
  watchers.clear();
  clock->advance(100ms);  // the feed wakes to find nobody watching
  auto fresh = runtime.block_on(saved.read_fresh());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->serial, 3u);

  feed.abort();
  (void)runtime.block_on(feed.join());
}

}  // namespace
}  // namespace tl::daemon
