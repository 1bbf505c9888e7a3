#include "daemon/socket_manager.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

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
  void add(std::string e) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
    cv.notify_all();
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
    core::live_agent_state().value = signed_in();
    std::tie(tx_, rx_) = async::Queue<SocketEvent>::create();
  }
  void TearDown() override { core::live_agent_state().value = core::AgentState{}; }

  void push(const std::string& name) { ASSERT_TRUE(tx_.push(SocketEvent{name, {}, session_})); }

  // Closes the channel and runs the manager until it returns.
  void run(SocketDispatch dispatch) {
    tx_.close();
    EventGuardContext ctx{path_, transport_.get(), 20ms};
    auto r = runtime_->block_on(run_socket_manager(ctx, std::move(rx_), std::move(dispatch)));
    ASSERT_TRUE(r);
  }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "config.json";
  std::unique_ptr<async::MultiThreadRuntime> runtime_;
  std::shared_ptr<SocketTransport> transport_;
  SocketSession session_ = SocketSession::create("tok-A");
  async::Queue<SocketEvent>::Sender tx_;
  async::Queue<SocketEvent>::Receiver rx_;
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
  EventGuardContext ctx{path_, transport_.get(), 20ms};
  auto manager = async::spawn(runtime_->executor(),
                              run_socket_manager(ctx, std::move(rx_), journal_dispatch(&j, {{"agentDidUpdate", "slow"}})),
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

}  // namespace
}  // namespace tl::daemon
