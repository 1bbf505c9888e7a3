// The connection supervisor following the saved sign-in, against the fake
// Engine, with a short (injected) period.

#include "daemon/connect_supervisor.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include <condition_variable>
#include <fstream>

#include "base/log.hpp"
#include "core/config/agent_config.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/saved_session_fixture.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/spawn.hpp"
#include "support/fake_backend.hpp"

namespace tl::daemon {
namespace {

using testing::signed_in;
using testing::write_config;

using nlohmann::json;
using namespace std::chrono_literals;
using test::EngineEvents;
using test::FakeBackend;

const tl::test::LogCapture* g_log = &tl::test::LogCapture::installed();

bool handshake_with(const FakeBackend& engine, const std::string& token, std::chrono::milliseconds limit) {
  return engine.wait_engine(
      [&](const EngineEvents& all) {
        return !test::engine_events_of(all, "handshake", [&](const json& e) {
                  return e["auth"] == json({{"token", "Bearer " + token}});
                }).empty();
      },
      limit);
}

// For state with no event to wait on: looked at every 20 ms, bounded.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = async::MultiThreadRuntime::build(2);
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    std::tie(commands_tx_, commands_rx_) = audio::LiveKitCommandQueue::create();
  }
  void TearDown() override {
    supervisor_.abort();
    if (manager_) manager_->transport->shutdown();
    runtime_->shutdown();
  }

  void start(const FakeBackend& engine) {
    SocketClientSettings settings;
    settings.connect_timeout = 5s;
    auto t = SocketTransport::start(10s, make_socket_connector(settings));
    ASSERT_TRUE(t);
    manager_ = std::make_shared<SocketIoManager>();
    manager_->live = live_;
    manager_->saved = std::make_shared<SavedSessionWatch>(path_);
    manager_->engine_url = engine.base_url() + "/socket.io/";
    manager_->transport = *t;
    manager_->livekit_commands = commands_tx_;
    manager_->limits.supervisor_period = 200ms;
    manager_->limits.connect = 5s;
    manager_->limits.cleanup = 2s;
    supervisor_ = async::spawn(runtime_->executor(), run_connect_supervisor(manager_), "connect supervisor");
  }

  core::AgentState live() { return *runtime_->block_on(live_->snapshot()); }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "config.json";
  std::unique_ptr<async::MultiThreadRuntime> runtime_;
  std::shared_ptr<core::LiveAgentState> live_ = std::make_shared<core::LiveAgentState>();
  std::shared_ptr<SocketIoManager> manager_;
  async::JoinHandle<void> supervisor_;
  // What the supervisor asked of the LiveKit manager, drained by the test.
  int disconnects() {
    while (auto c = commands_rx_.try_recv())
      if (std::holds_alternative<audio::LiveKitCommand::Disconnect>(c->value)) ++disconnects_;
    return disconnects_;
  }
  audio::LiveKitCommandSender commands_tx_;
  audio::LiveKitCommandReceiver commands_rx_;
  int disconnects_ = 0;
};

TEST_F(SupervisorTest, FollowsANewTokenAndASignOut) {
  FakeBackend engine(json{{"routes", json::array()}}, std::nullopt, test::EngineOptions{});
  write_config(path_, signed_in("tok-A"));
  start(engine);
  ASSERT_TRUE(handshake_with(engine, "tok-A", 10s));
  ASSERT_TRUE(
      engine.wait_engine([](const EngineEvents& all) { return !test::engine_events_of(all, "connect").empty(); }, 10s));

  // A new sign-in in the file: audio stopped, the link replaced within 5 s.
  int stops = disconnects();
  write_config(path_, signed_in("tok-B"));
  ASSERT_TRUE(handshake_with(engine, "tok-B", 5s));
  EXPECT_GT(disconnects(), stops);
  EXPECT_GE(test::engine_events_of(engine.engine_events(), "disconnect").size(), 1u);

  // Signed out: the link closed and the live state cleared within 5 s.
  auto left = test::engine_events_of(engine.engine_events(), "disconnect").size();
  stops = disconnects();
  write_config(path_, signed_in("tok-B", false));
  ASSERT_TRUE(engine.wait_engine(
      [&](const EngineEvents& all) { return test::engine_events_of(all, "disconnect").size() > left; }, 5s));
  ASSERT_TRUE(g_log->wait_for_count("No valid saved session; sign in first", 1, 5s));
  EXPECT_TRUE(live().session_token.empty());
  EXPECT_FALSE(live().is_session_valid);
  EXPECT_GT(disconnects(), stops);
  EXPECT_FALSE(manager_->transport->is_connected());
}

TEST_F(SupervisorTest, ARefusedTokenIsNotRetriedUntilANewSignIn) {
  FakeBackend engine(json{{"routes", json::array()}}, std::nullopt, test::EngineOptions{});
  engine.engine_command({{"cmd", "auth"}, {"rule", "reject"}, {"message", "Unauthorized"}});
  write_config(path_, signed_in("tok-A"));
  start(engine);
  ASSERT_TRUE(g_log->wait_for_count("Saved credentials were rejected; sign in again", 3, 20s));
  auto status = manager_->link_snapshot();
  EXPECT_TRUE(status.auth_error);
  EXPECT_EQ(status.rejected_token, "tok-A");
  EXPECT_LE(test::engine_events_of(engine.engine_events(), "handshake").size(), 2u);

  engine.engine_command({{"cmd", "auth"}, {"rule", "accept"}});
  write_config(path_, signed_in("tok-C"));
  ASSERT_TRUE(handshake_with(engine, "tok-C", 5s));
  ASSERT_TRUE(
      engine.wait_engine([](const EngineEvents& all) { return !test::engine_events_of(all, "connect").empty(); }, 10s));
  // The cycle records the connect once the link is up.
  ASSERT_TRUE(eventually([&] { return !manager_->link_snapshot().auth_error; }, 10s));
  status = manager_->link_snapshot();
  EXPECT_FALSE(status.auth_error);
  EXPECT_FALSE(status.rejected_token);
  EXPECT_TRUE(status.last_connected_at_unix);
}

}  // namespace
}  // namespace tl::daemon
