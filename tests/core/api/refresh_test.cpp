// The refreshes that write the live state and the saved session, against a
// real HTTP server and a real configuration file.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/api/backend_api.hpp"
#include "core/config/config_manager.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"

namespace tl::core {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::FakeBackend;
using test::run_async;
using test::TempDir;

json route(std::string method, std::string path, json responses) {
  return {{"method", method}, {"path", path}, {"responses", responses}};
}

json agent_with_channel(std::optional<std::string> channel) {
  json a = {{"id", "agent-1"}, {"name", "Booth"}, {"tenant", {{"id", "t1"}, {"name", "T"}}}};
  if (channel) a["avChannel"] = {{"id", *channel}, {"name", "Hall"}};
  return a;
}

asio::awaitable<void> replace_live(LiveAgentState& live, AgentState next) {
  auto guard = co_await live.lock.write();
  AgentState::advance_revision(live.value, next);
  live.value = std::move(next);
}

void set_live(LiveAgentState& live, AgentState s) {
  run_async([](LiveAgentState& live, AgentState s) -> asio::awaitable<int> {
    co_await replace_live(live, std::move(s));
    co_return 0;
  }(live, std::move(s)));
}

AgentState signed_in(std::string token, std::optional<std::string> channel) {
  AgentState s;
  s.session_token = std::move(token);
  s.is_session_valid = true;
  s.av_channel_id = std::move(channel);
  return s;
}

// Changes the live state once the server has seen the request, i.e. while
// the caller waits for the answer.
asio::awaitable<void> once_requested(const FakeBackend& server, LiveAgentState& live, AgentState next) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (server.requests().empty()) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_await replace_live(live, std::move(next));
}

json saved_state(const ConfigManager& config) {
  std::ifstream in(config.path());
  return json::parse(in)["agent_state"];
}

class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = *ConfigManager::create(dir_.path() / "config.json");
    set_live(live_, signed_in("tok-1", "c1"));
  }
  void serve(json routes) {
    server_.emplace(json{{"routes", routes}});
    setenv("TESSARALOOM_TEST_API_URL", server_->base_url().c_str(), 1);
    backend_.emplace(BackendClient::create());
  }

  TempDir dir_;
  LiveAgentState live_;
  std::optional<ConfigManager> config_;
  std::optional<FakeBackend> server_;
  std::optional<BackendClient> backend_;
};

TEST_F(Refresh, AgentDetailsFollowTheChannelAndReachTheFileFirst) {
  serve(json::array({route("GET", "/agent", json::array({{{"json", agent_with_channel(std::nullopt)}}}))}));
  auto before = run_async(live_.snapshot());
  ASSERT_TRUE(run_async(refresh_agent_details(*backend_, live_, *config_)));
  auto after = run_async(live_.snapshot());
  EXPECT_FALSE(after.av_channel_id);
  EXPECT_EQ(after.agent_details.id, "agent-1");
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(saved_state(*config_)["agent_details"]["id"], "agent-1");
  EXPECT_TRUE(saved_state(*config_)["av_channel_id"].is_null());
  // The same record again moves nothing.
  ASSERT_TRUE(run_async(refresh_agent_details(*backend_, live_, *config_)));
  EXPECT_EQ(run_async(live_.snapshot()).revision, after.revision);
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("X-API-TOKEN"), "tok-1");
}

TEST_F(Refresh, AgentDetailsFailuresLeaveTheLiveStateAlone) {
  serve(json::array({route("GET", "/agent",
                           json::array({{{"status", 401}, {"json", {{"message", "no"}}}},
                                        {{"json", {{"id", "x"}}}},
                                        {{"json", agent_with_channel("c9")}}}))}));
  auto before = run_async(live_.snapshot());
  EXPECT_EQ(run_async(refresh_agent_details(*backend_, live_, *config_)).error().message(),
            "Failed to refresh agent details: Server rejected request (HTTP 401)");
  EXPECT_EQ(run_async(refresh_agent_details(*backend_, live_, *config_)).error().message(),
            "Failed to refresh agent details: Failed to parse agent details");
  // A save that cannot take the file lock: the live state stays behind the file.
  int fd = ::open((config_->path().string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto r = run_async(refresh_agent_details(*backend_, live_, *config_));
  ::close(fd);
  EXPECT_EQ(r.error().message(),
            "Failed to refresh agent details: Failed to save agent state: Timed out locking config");
  EXPECT_EQ(run_async(live_.snapshot()), before);

  set_live(live_, AgentState{});
  EXPECT_EQ(run_async(refresh_agent_details(*backend_, live_, *config_)).error().message(),
            "Failed to refresh agent details: No authenticated session to refresh");
  EXPECT_EQ(server_->requests().size(), 3u);
}

TEST_F(Refresh, SignOutDuringTheFetchIsNoticed) {
  serve(json::array({route("GET", "/agent", json::array({{{"json", agent_with_channel("c2")}, {"delayMs", 300}}}))}));
  asio::io_context io;
  std::optional<Result<>> result;
  asio::co_spawn(io, refresh_agent_details(*backend_, live_, *config_),
                 [&](std::exception_ptr, Result<> r) { result = r; });
  asio::co_spawn(io, once_requested(*server_, live_, AgentState{}), asio::detached);
  io.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error().message(),
            "Failed to refresh agent details: Session changed while refreshing agent details");
  EXPECT_FALSE(run_async(live_.snapshot()).is_signed_in());
}

TEST_F(Refresh, ChannelCacheIsSavedWithItsFetchTime) {
  serve(json::array(
      {route("GET", "/avs",
             json::array({{{"json", {{"avs", json::array({{{"id", "c1"}}, {{"id", "c2"}}})}}}}, {{"body", ""}}}))}));
  auto before = run_async(live_.snapshot());
  run_async([](const BackendClient& b, LiveAgentState& l, const ConfigManager& c) -> asio::awaitable<int> {
    co_await refresh_channel_cache(b, l, c);
    co_return 0;
  }(*backend_, live_, *config_));
  auto after = run_async(live_.snapshot());
  ASSERT_EQ(after.avs.size(), 2u);
  EXPECT_TRUE(after.avs_last_fetched);
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_EQ(saved_state(*config_)["avs"].size(), 2u);
  // An empty answer only warns; nothing changes.
  run_async([](const BackendClient& b, LiveAgentState& l, const ConfigManager& c) -> asio::awaitable<int> {
    co_await refresh_channel_cache(b, l, c);
    co_return 0;
  }(*backend_, live_, *config_));
  EXPECT_EQ(run_async(live_.snapshot()), after);
}

TEST_F(Refresh, ChannelChangeDuringTheFetchWritesNothing) {
  serve(json::array(
      {route("GET", "/avs", json::array({{{"json", {{"avs", json::array({{{"id", "c1"}}})}}}, {"delayMs", 300}}}))}));
  asio::io_context io;
  asio::co_spawn(io, refresh_channel_cache(*backend_, live_, *config_), asio::detached);
  asio::co_spawn(io, once_requested(*server_, live_, signed_in("tok-1", "c2")), asio::detached);
  io.run();
  EXPECT_TRUE(run_async(live_.snapshot()).avs.empty());
  EXPECT_TRUE(saved_state(*config_)["avs"].empty());
}

// The two ten-second limits run side by side so the suite waits once.
TEST_F(Refresh, TenSecondLimitsAbandonTheRequests) {
  serve(json::array({route("GET", "/agent", json::array({{{"hang", true}}})),
                     route("PATCH", "/agent", json::array({{{"hang", true}}}))}));
  asio::io_context io;
  std::optional<Result<>> refreshed;
  std::optional<bool> update_timed_out;
  asio::co_spawn(io, refresh_agent_details(*backend_, live_, *config_),
                 [&](std::exception_ptr, Result<> r) { refreshed = r; });
  asio::co_spawn(
      io,
      [](const BackendClient& b) -> asio::awaitable<bool> {
        json body = {{"avChannelId", "c2"}};
        auto call = update_agent(b, std::move(body), "tok-1");
        auto r = co_await with_agent_update_timeout(std::move(call));
        co_return !r.has_value();
      }(*backend_),
      [&](std::exception_ptr, bool t) { update_timed_out = t; });
  io.run();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->error().message(), "Failed to refresh agent details: Agent control refresh timed out");
  EXPECT_EQ(refreshed->error().kind(), FailureKind::timed_out);
  EXPECT_EQ(update_timed_out, true);
}

TEST(AgentStateStoreFile, RoundTripsEveryFieldAndWordsBrokenFiles) {
  TempDir dir;
  auto config = *ConfigManager::create(dir.path() / "config.json");
  CliAgentStateStore store(config);
  AgentState s = signed_in("tok", "c1");
  s.session_expire_at = 4294967295u;
  s.session_authenticated_at = 7;
  s.agent_details.id = "a";
  s.agent_details.tenant = Tenant{"t", "n"};
  s.avs.push_back(AVChannel{.id = "c1", .name = "Main"});
  s.force_mono = true;
  s.avs_last_fetched = 99;
  s.revision = 12;
  ASSERT_TRUE(run_async(store.save_state(s)));
  auto loaded = run_async(store.load_state());
  ASSERT_TRUE(loaded && *loaded);
  AgentState expected = s;
  expected.revision = 0;
  EXPECT_EQ(**loaded, expected);

  // An unreadable file means nothing is saved; saving to it fails strictly.
  std::ofstream(config.path()) << "{ broken";
  auto none = run_async(store.load_state());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto failed = run_async(store.save_state(s));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to save agent state: Failed to parse config file");
}

}  // namespace
}  // namespace tl::core
