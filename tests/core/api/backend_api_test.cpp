#include "core/api/backend_api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_backend.hpp"
#include "support/run_async.hpp"

namespace tl::core {
namespace {

using nlohmann::json;
using test::FakeBackend;
using test::run_async;

json route(std::string method, std::string path, json responses) {
  return {{"method", method}, {"path", path}, {"responses", responses}};
}

const json kAgent = {{"id", "agent-1"},
                     {"name", "Booth A"},
                     {"tenant", {{"id", "t1"}, {"name", "Tenant"}}},
                     {"currentAudioDeviceName", "Mic 2"},
                     {"avChannel", {{"id", "c2"}, {"name", "Hall"}}}};

class BackendApi : public ::testing::Test {
 protected:
  void serve(json routes) {
    server_.emplace(json{{"routes", routes}});
    setenv("TESSARALOOM_TEST_API_URL", server_->base_url().c_str(), 1);
    backend_.emplace(BackendClient::create());
  }
  FakeBackend& server() { return *server_; }
  const BackendClient& backend() { return *backend_; }

 private:
  std::optional<FakeBackend> server_;
  std::optional<BackendClient> backend_;
};

TEST_F(BackendApi, FetchAvChannelsReadsTheListAndWordsEveryFailure) {
  serve(json::array({route("GET", "/avs",
                           json::array({{{"json", {{"avs", json::array({{{"id", "c1"}, {"name", "Main"}}})}}}},
                                        {{"body", ""}},
                                        {{"json", {{"avs", nullptr}}}},
                                        {{"json", {{"avs", json::array()}}}},
                                        {{"status", 401}, {"json", {{"message", "Unauthorized"}}}}}))}));
  auto list = run_async(fetch_av_channels(backend(), "tok"));
  ASSERT_TRUE(list) << list.error().full();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "c1");
  EXPECT_EQ(run_async(fetch_av_channels(backend(), "tok")).error().message(), "AVs could not be loaded");
  EXPECT_EQ(run_async(fetch_av_channels(backend(), "tok")).error().message(), "Failed to parse channel response");
  EXPECT_TRUE(run_async(fetch_av_channels(backend(), "tok"))->empty());
  auto rejected = run_async(fetch_av_channels(backend(), "tok"));
  EXPECT_EQ(rejected.error().message(), "Failed to read response body: Server rejected request (HTTP 401)");
  EXPECT_EQ(rejected.error().kind(), FailureKind::auth_rejected);
  EXPECT_EQ(rejected.error().http_status(), 401);
  auto seen = server().requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].header("X-API-TOKEN"), "tok");

  EXPECT_EQ(run_async(fetch_av_channels(backend(), "")).error().message(), "Sign in before refreshing channels");
  EXPECT_EQ(server().requests().size(), 5u);
}

TEST_F(BackendApi, FetchAvChannelsWordsARefusedConnection) {
  auto refused = BackendClient::create("http://127.0.0.1:1", "http://127.0.0.1:1/sign-in");
  auto r = run_async(fetch_av_channels(refused, "tok"));
  EXPECT_EQ(r.error().message(), "Error fetching avs: Could not connect to HTTP server");
  EXPECT_EQ(r.error().kind(), FailureKind::unavailable);
}

TEST_F(BackendApi, UpdateAgentSendsCompactBodyAndChecksTheAnswer) {
  serve(json::array({route("PATCH", "/agent",
                           json::array({{{"json", {{"success", true}, {"agent", kAgent}}}},
                                        {{"json", {{"success", false}, {"agent", kAgent}}}},
                                        {{"json", {{"success", true}}}},
                                        {{"status", 500}, {"body", "oops"}}}))}));
  AgentState live;
  live.session_token = "tok";
  live.is_session_valid = true;
  live.av_channel_id = "c1";
  live.agent_details.current_audio_device_name = "Mic 1";
  live.agent_details.av_channel = AVChannelRef{"c1", "One"};
  auto body = build_agent_update_body(live, live, std::string("Mic 2"), std::string("c2"));
  ASSERT_TRUE(body);
  auto details = run_async(update_agent(backend(), *body, "tok"));
  ASSERT_TRUE(details) << details.error().full();
  EXPECT_EQ(details->current_audio_device_name, "Mic 2");
  EXPECT_EQ(run_async(update_agent(backend(), *body, "tok")).error().message(),
            "Failed to patch agent options: success was false");
  EXPECT_EQ(run_async(update_agent(backend(), *body, "tok")).error().message(), "Failed to parse agent response");
  EXPECT_EQ(run_async(update_agent(backend(), *body, "tok")).error().message(),
            "Failed to read response body: HTTP request failed (HTTP 500)");

  auto seen = server().requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].body, R"({"avChannelId":"c2","currentAudioDeviceName":"Mic 2"})");
  EXPECT_EQ(seen[0].header_values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen[0].header("X-API-TOKEN"), "tok");
}

TEST(BuildAgentUpdateBody, HoldsOnlyWhatChanged) {
  AgentState live;
  live.session_token = "tok";
  live.is_session_valid = true;
  live.agent_details.current_audio_device_name = "Mic 1";
  live.agent_details.av_channel = AVChannelRef{"c1", std::nullopt};
  struct Case {
    std::optional<std::string> device, channel;
    const char* want;
  } cases[] = {
      {"Mic 1", "c2", R"({"avChannelId":"c2"})"},
      {"Mic 1", std::nullopt, R"({"avChannelId":null})"},
      {std::nullopt, "c1", R"({"currentAudioDeviceName":null})"},
      {"Mic 1", "c1", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_agent_update_body(live, live, c.device, c.channel)->dump(), c.want);
  AgentState older = live;
  older.revision = live.revision + 1;
  EXPECT_EQ(build_agent_update_body(live, older, "x", "y").error(),
            "Session or channel changed; reopen the menu and try again");
}

}  // namespace
}  // namespace tl::core
