// The agent loop against the fake Engine with a short period: the first
// heartbeat at once, the outcome in the run state, and channel changes
// reported once the link is up.

#include "daemon/agent_loop.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/engine_link_rig.hpp"
#include "support/log_capture.hpp"

namespace tl::daemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const test::LogCapture* g_log = &test::LogCapture::installed();

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::size_t lines_with(const std::string& message, std::size_t from = 0) {
  std::size_t n = 0;
  for (const auto& r : g_log->records(from)) n += r.message == message;
  return n;
}

// Returns once a whole turn of the loop began after this call: its channel
// check then saw everything saved before it. A turn checks the channel after
// its heartbeat, so the second heartbeat from now on closes the first.
bool a_whole_turn_ran() { return g_log->wait_for_count("Running agent heartbeat...", 2, 15s, g_log->mark()); }

TEST(AgentLoopText, ChannelIdsInTheirDebugForm) {
  EXPECT_EQ(channel_change_line(std::nullopt, std::string("ch-2")),
            "AV channel changed from None to Some(\"ch-2\"), emitting clientEventNeedCheckForStreams");
  EXPECT_EQ(channel_change_line(std::string("ch-1"), std::string("ch-2")),
            "AV channel changed from Some(\"ch-1\") to Some(\"ch-2\"), emitting clientEventNeedCheckForStreams");
}

class AgentLoop : public ::testing::Test {
 protected:
  AgentLoop() : rig_(json{{"routes", json::array()}}) {}
  ~AgentLoop() override {
    loop_.abort();
    (void)rig_.runtime().block_on(loop_.join());
  }

  void start(async::Clock::duration period) {
    loop_ = async::spawn(rig_.runtime().executor(),
                         run_agent_loop(state_, rig_.link()->live, rig_.link()->manager, period), "loop");
  }

  // Saves a new channel in the file and the live state, as a selection would.
  void save_channel(std::optional<std::string> channel) {
    // Under the state's lock: the connection supervisor writes it meanwhile.
    auto now = rig_.runtime().block_on(rig_.link()->live->snapshot());
    ASSERT_TRUE(now);
    core::AgentState next = std::move(*now);
    next.av_channel_id = std::move(channel);
    core::CliAgentStateStore store(rig_.link()->config);
    auto saved = rig_.runtime().block_on(rig_.link()->live->save(next, store));
    ASSERT_TRUE(saved && *saved);
  }

  testing::EngineLinkRig rig_;
  std::shared_ptr<AgentRunStateCell> state_ = std::make_shared<AgentRunStateCell>();
  async::JoinHandle<void> loop_;
};

TEST_F(AgentLoop, TheFirstHeartbeatRunsAtOnceAndConnects) {
  start(1h);
  ASSERT_TRUE(eventually([&] { return state_->get().last_heartbeat.has_value(); }));
  const AgentRunState s = state_->get();
  EXPECT_TRUE(s.socket_connected);
  EXPECT_FALSE(s.last_error);
  EXPECT_TRUE(rig_.transport()->is_connected());
}

TEST_F(AgentLoop, AChannelChangeIsReportedOnceAndOnlyWhileTheLinkIsUp) {
  start(100ms);
  ASSERT_TRUE(eventually([&] { return state_->get().socket_connected; }));
  const std::string to_two = channel_change_line(std::string("ch-1"), std::string("ch-2"));

  // Link down, and kept down: the Engine refused this token before.
  {
    std::lock_guard lock(rig_.link()->manager->link_mutex);
    rig_.link()->manager->link_status.rejected_token = "tok-A";
  }
  ASSERT_TRUE(rig_.runtime().block_on(rig_.transport()->disconnect(5s)));
  const std::size_t mark = g_log->mark();
  save_channel("ch-2");
  ASSERT_TRUE(eventually([&] {
    return state_->get().last_error == std::optional<std::string>("Saved credentials were rejected; sign in again");
  }));
  ASSERT_TRUE(a_whole_turn_ran());
  EXPECT_EQ(lines_with(to_two, mark), 0u);
  EXPECT_FALSE(state_->get().socket_connected);

  // Up again: reported once, and the Engine hears of it.
  {
    std::lock_guard lock(rig_.link()->manager->link_mutex);
    rig_.link()->manager->link_status.rejected_token.reset();
  }
  ASSERT_TRUE(eventually([&] { return lines_with(to_two, mark) == 1; }));
  EXPECT_TRUE(rig_.engine().wait_engine(
      [](const test::EngineEvents& all) {
        return !test::engine_events_of(all, "emit", [](const json& e) {
                  return e["event"] == "clientEventNeedCheckForStreams" &&
                         e["args"] == json::array({{{"avChannelId", "ch-2"}}});
                }).empty();
      },
      10s));
  ASSERT_TRUE(a_whole_turn_ran());
  EXPECT_EQ(lines_with(to_two, mark), 1u);

  // Cleared: nothing said.
  const std::size_t cleared = g_log->mark();
  save_channel(std::nullopt);
  ASSERT_TRUE(a_whole_turn_ran());
  for (const auto& r : g_log->records(cleared))
    EXPECT_EQ(r.message.find("AV channel changed"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace tl::daemon
