#include "daemon/socket_manager.hpp"
#include "daemon/engine_events.hpp"
#include "daemon/socket_connection.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "core/config/agent_config.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/timer.hpp"
#include "support/fake_backend.hpp"

namespace tl::daemon {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

const tl::test::LogCapture* g_log = &tl::test::LogCapture::installed();

core::AgentState signed_in() {
  core::AgentState s;
  s.session_token = "tok-A";
  s.is_session_valid = true;
  return s;
}

// The order in which handlers start and end, as "+name" and "-name".
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> entries;
  std::atomic<int> aborted{0};
  // Handlers of each name between their start and their end, and the most
  // of each at once.
  std::map<std::string, int> running;
  std::map<std::string, int> most_running;
  // "gated" handlers wait until this is set.
  std::atomic<bool> gate_open{false};
  void add(std::string e) {
    std::lock_guard lock(mu);
    const std::string name = e.substr(1);
    running[name] += e[0] == '+' ? 1 : -1;
    most_running[name] = std::max(most_running[name], running[name]);
    entries.push_back(std::move(e));
    cv.notify_all();
  }
  std::size_t count(const std::string& e) {
    std::lock_guard lock(mu);
    return std::count(entries.begin(), entries.end(), e);
  }
  bool wait_count(const std::string& e, std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit,
                       [&] { return std::count(entries.begin(), entries.end(), e) >= static_cast<long>(n); });
  }
  bool wait_for(const std::string& e, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return std::find(entries.begin(), entries.end(), e) != entries.end(); });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return entries;
  }
};

// Event names say what the fake handler does: "slow" waits 200 ms, "stuck"
// waits until aborted, "throw" throws.
asio::awaitable<void> fake_handler(Journal* j, std::string name, std::string behaviour) {
  j->add("+" + name);
  try {
    if (behaviour == "slow") co_await async::sleep(200ms);
    if (behaviour == "stuck") co_await async::sleep(600s);
    while (behaviour == "gated" && !j->gate_open) co_await async::sleep(5ms);
  } catch (...) {
    j->aborted++;
    throw;
  }
  if (behaviour == "throw") throw std::runtime_error("handler failed");
  j->add("-" + name);
}

SocketDispatch journal_dispatch(Journal* j, std::map<std::string, std::string> behaviours) {
  return [j, behaviours](SocketEvent e) {
    auto it = behaviours.find(e.name);
    return fake_handler(j, e.name, it == behaviours.end() ? "" : it->second);
  };
}

class SocketManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = async::MultiThreadRuntime::build(2);
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    auto t = SocketTransport::start(10s, SocketConnector{});
    ASSERT_TRUE(t);
    transport_ = *t;
    auto config = core::AgentConfig::make_default();
    config.agent_state = core::to_agent_state_raw(signed_in());
    std::ofstream(path_) << *config.write_pretty();
    live_->value = signed_in();
    std::tie(tx_, rx_) = make_socket_event_queue();
  }

  // Runs the manager in the background until close_and_join.
  void start(SocketDispatch dispatch, SocketManagerLimits limits = {}) {
    EventGuardContext ctx{live_, std::make_shared<SavedSessionWatch>(path_), transport_.get()};
    manager_ = async::spawn(runtime_->executor(), run_socket_manager(ctx, std::move(rx_), std::move(dispatch), limits),
                            "socket manager");
  }
  void close_and_join() {
    tx_.close();
    ASSERT_TRUE(runtime_->block_on(manager_.join()));
  }

  void push(const std::string& name) {
    ASSERT_EQ(tx_.push(SocketEvent{name, {}, session_}), SocketEventSender::Pushed::queued);
  }

  // Closes the channel and runs the manager until it returns.
  void run(SocketDispatch dispatch) {
    tx_.close();
    EventGuardContext ctx{live_, std::make_shared<SavedSessionWatch>(path_), transport_.get()};
    auto r = runtime_->block_on(run_socket_manager(ctx, std::move(rx_), std::move(dispatch)));
    ASSERT_TRUE(r);
  }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "config.json";
  std::unique_ptr<async::MultiThreadRuntime> runtime_;
  std::shared_ptr<core::LiveAgentState> live_ = std::make_shared<core::LiveAgentState>();
  std::shared_ptr<SocketTransport> transport_;
  SocketSession session_ = SocketSession::create("tok-A");
  SocketEventSender tx_;
  SocketEventReceiver rx_;
  async::JoinHandle<void> manager_;
};

TEST_F(SocketManagerTest, OrderedEventsRunOneAtATimeInArrivalOrder) {
  EXPECT_TRUE(is_ordered_event("eventDidStart"));
  EXPECT_TRUE(is_ordered_event("avChannelSoundCheckShouldStart"));
  EXPECT_FALSE(is_ordered_event("agentDidUpdate"));
  EXPECT_FALSE(is_ordered_event("EventDidStart"));

  Journal j;
  push("eventDidStart");  // slow
  push("eventDidEnd");    // waits for it
  push("eventDidUpdate");
  run(journal_dispatch(&j, {{"eventDidStart", "slow"}}));
  EXPECT_EQ(j.all(), (std::vector<std::string>{"+eventDidStart", "-eventDidStart", "+eventDidEnd", "-eventDidEnd",
                                               "+eventDidUpdate", "-eventDidUpdate"}));
}

TEST_F(SocketManagerTest, AThrowingOrderedHandlerIsLoggedAndTheNextEventHandled) {
  Journal j;
  push("eventDidStart");
  push("eventDidEnd");
  auto before = g_log->matching("Socket metadata handler terminated unexpectedly");
  run(journal_dispatch(&j, {{"eventDidStart", "throw"}}));
  EXPECT_EQ(j.all(), (std::vector<std::string>{"+eventDidStart", "+eventDidEnd", "-eventDidEnd"}));
  EXPECT_EQ(g_log->matching("Socket metadata handler terminated unexpectedly"), before + 1);
}

TEST_F(SocketManagerTest, ConcurrentEventsDoNotHoldUpOrderedOnes) {
  Journal j;
  push("agentDidUpdate");  // slow, concurrent
  push("eventDidStart");   // ordered, runs meanwhile
  EventGuardContext ctx{live_, std::make_shared<SavedSessionWatch>(path_), transport_.get()};
  auto manager = async::spawn(
      runtime_->executor(), run_socket_manager(ctx, std::move(rx_), journal_dispatch(&j, {{"agentDidUpdate", "slow"}})),
      "socket manager");
  ASSERT_TRUE(j.wait_for("-agentDidUpdate", 10s));
  tx_.close();
  ASSERT_TRUE(runtime_->block_on(manager.join()));
  auto e = j.all();
  auto at = [&](const std::string& x) { return std::find(e.begin(), e.end(), x) - e.begin(); };
  ASSERT_EQ(e.size(), 4u);
  EXPECT_LT(at("-eventDidStart"), at("-agentDidUpdate"));
}

TEST_F(SocketManagerTest, ClosingTheChannelAbortsRunningHandlersAndWaitsForThem) {
  Journal j;
  push("avDidCreate");
  push("agentDidUpdate");
  auto started = std::chrono::steady_clock::now();
  run(journal_dispatch(&j, {{"avDidCreate", "stuck"}, {"agentDidUpdate", "stuck"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // Each handler either never started or was aborted; none finished.
  for (const auto& e : j.all()) EXPECT_EQ(e[0], '+') << e;
  EXPECT_EQ(j.aborted.load(), static_cast<int>(j.all().size()));
}

TEST_F(SocketManagerTest, ABurstOfOneRefreshKindRunsOnceAtATimeWithOnlyTheNewestWaiting) {
  Journal j;
  start(journal_dispatch(&j, {{"agentDidUpdate", "gated"}}));
  push("agentDidUpdate");
  ASSERT_TRUE(j.wait_for("+agentDidUpdate", 10s));
  for (int i = 0; i < 200; ++i) {
    auto pushed = tx_.push(SocketEvent{"agentDidUpdate", {}, session_});
    EXPECT_TRUE(pushed == SocketEventSender::Pushed::queued || pushed == SocketEventSender::Pushed::merged);
  }
  // Ordered events are taken in turn: once this one has run, the manager
  // has taken every refresh before it.
  push("eventDidEnd");
  ASSERT_TRUE(j.wait_for("-eventDidEnd", 10s));
  j.gate_open = true;
  ASSERT_TRUE(j.wait_count("-agentDidUpdate", 2, 10s));
  close_and_join();
  EXPECT_EQ(j.count("+agentDidUpdate"), 2u);
  EXPECT_EQ(j.most_running["agentDidUpdate"], 1);
}

TEST_F(SocketManagerTest, OtherConcurrentEventsShareABoundedPoolAndAllRun) {
  Journal j;
  start(journal_dispatch(&j, {{"close", "gated"}}), SocketManagerLimits{3});
  for (int i = 0; i < 20; ++i) push("close");
  ASSERT_TRUE(j.wait_count("+close", 3, 10s));
  j.gate_open = true;
  ASSERT_TRUE(j.wait_count("-close", 20, 10s));
  close_and_join();
  EXPECT_EQ(j.most_running["close"], 3);
}

// The rules the one table of Engine events must keep: each name once, each
// with a handler, and an event whose order decides who owns the microphone
// is never merged with another or dropped.
TEST(EngineEvents, EachNameOnceHandledAndOrderedOnesNeverHeldBack) {
  std::set<std::string_view> names;
  for (const auto& row : engine_events()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(names.insert(row.name).second);
    EXPECT_NE(row.handler, nullptr);
    if (row.ordered) EXPECT_EQ(row.backlog, Backlog::keep);
    EXPECT_EQ(find_engine_event(row.name), &row);
  }
  EXPECT_EQ(registered_socket_events().size(), names.size());
  EXPECT_EQ(find_engine_event("EventDidStart"), nullptr);
}

TEST(EngineEventQueue, BoundedInEventsAndBytesMergingRefreshesAndDroppingOnlyWhatIsLogged) {
  auto [tx, rx] = make_socket_event_queue(EngineEventLimits{4, 1000});
  SocketSession a = SocketSession::create("tok-A");
  SocketSession b = SocketSession::create("tok-A");
  using P = SocketEventSender::Pushed;
  struct Step {
    const char* name;
    const SocketSession* session;
    std::size_t size;
    P expected;
  };
  const Step steps[] = {
      {"agentDidUpdate", &a, 10, P::queued},  {"agentDidUpdate", &a, 10, P::merged},  // the queued one runs after it
      {"agentDidUpdate", &b, 10, P::queued},                                          // another connection's
      {"eventDidStart", &a, 600, P::queued},  {"eventDidEnd", &a, 500, P::overflow},  // past the bytes
      {"eventDidEnd", &a, 10, P::queued},                                             // the fourth event
      {"close", &a, 0, P::dropped},                                                   // only logged
      {"agentDidDelete", &a, 0, P::overflow},                                         // never dropped on its own
      {"avDidCreate", &a, 0, P::overflow},    {"agentDidUpdate", &b, 10, P::merged},
  };
  for (const auto& step : steps)
    EXPECT_EQ(tx.push(SocketEvent{step.name, {}, *step.session}, step.size), step.expected) << step.name;
  EXPECT_EQ(rx.queued(), 4u);

  auto rt = async::MultiThreadRuntime::build(1);
  ASSERT_TRUE(rt);
  auto first = (*rt)->block_on(rx.recv());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first).name, "agentDidUpdate");
  // Taken, it no longer absorbs the next one, and there is room again.
  EXPECT_EQ(tx.push(SocketEvent{"agentDidUpdate", {}, a}, 10), P::queued);
  EXPECT_EQ(tx.push(SocketEvent{"eventDidEnd", {}, a}, 10), P::overflow);

  // An event that would overflow ends its connection, to be replaced.
  socketio::Event event{"eventDidEnd", nlohmann::json::array({1}), 10};
  on_socket_event(a, tx, std::move(event));
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
}

}  // namespace
}  // namespace tl::daemon
