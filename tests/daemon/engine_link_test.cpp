// The Engine link end to end on loopback: events sent by the fake Engine go
// through the real client, worker, manager, guard and handlers.

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include "daemon/engine_link_rig.hpp"
#include "daemon/engine_report.hpp"
#include "daemon/saved_session.hpp"

namespace tl::daemon {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using audio::LiveKitCommand;
using test::EngineEvents;
using testing::EngineLinkRig;

const tl::test::LogCapture* g_log = &tl::test::LogCapture::installed();

json route(const std::string& method, const std::string& path, json answer) {
  return {{"method", method}, {"path", path}, {"responses", json::array({std::move(answer)})}};
}

json routes() {
  json agent = {{"id", "agent-1"},
                {"tenant", {{"id", "t1"}, {"name", "Tenant"}}},
                {"isAudioEnabled", true},
                {"avChannel", {{"id", "ch-1"}, {"name", "Channel"}}}};
  json token = {{"accessToken", "lk-token"}, {"livekitUrl", "wss://lk.example"}};
  return {{"routes", json::array({route("GET", "/agent", {{"json", agent}}),
                                  route("POST", "/agent/session-token", {{"json", token}})})}};
}

std::vector<json> emitted(const EngineEvents& all, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : test::engine_events_of(all, "emit", [&](const json& e) { return e["event"] == name; }))
    out.push_back(e["args"]);
  return out;
}

std::size_t requests_to(const test::FakeBackend& backend, const std::string& method, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : backend.requests()) n += r.method == method && r.url == path;
  return n;
}

// The next command other than the ResumeAudio of the "open" handling, which
// runs alongside the stream events.
std::optional<LiveKitCommand> next_stream_command(EngineLinkRig& rig) {
  for (;;) {
    auto c = rig.next_command(10s);
    if (!c || !std::holds_alternative<LiveKitCommand::ResumeAudio>(c->value)) return c;
  }
}

TEST(EngineLink, AnOpenedLinkRefreshesTheAgentAsksForStreamsAndSendsTheStatusAgain) {
  EngineLinkRig rig(routes());
  // The report starts before the link: its first status finds no link, and
  // the status does not change afterwards, so only a resend can bring it.
  auto from = g_log->mark();
  auto report =
      async::spawn(rig.runtime().executor(),
                   run_engine_report(rig.link()->controller, rig.link()->live, make_engine_emitter(rig.transport())),
                   "engine report");
  ASSERT_TRUE(g_log->wait_for_count("Could not queue Engine status", 1, 10s, from));
  ASSERT_TRUE(rig.connect());

  ASSERT_TRUE(rig.engine().wait_engine(
      [](const EngineEvents& all) { return !emitted(all, "clientEventNeedCheckForStreams").empty(); }, 10s));
  EXPECT_EQ(emitted(rig.engine().engine_events(), "clientEventNeedCheckForStreams")[0],
            json::array({{{"avChannelId", "ch-1"}}}));
  EXPECT_EQ(requests_to(rig.engine(), "GET", "/agent"), 1u);
  ASSERT_TRUE(rig.engine().wait_engine(
      [](const EngineEvents& all) { return !emitted(all, "clientAgentStatusDidUpdate").empty(); }, 10s));
  // The channel did not change: audio is only resumed.
  auto resumed = rig.next_command(10s);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(std::holds_alternative<LiveKitCommand::ResumeAudio>(resumed->value));

  report.abort();
  (void)rig.runtime().block_on(report.join());
}

TEST(EngineLink, AnEngineEventStartsAndEndsTheStream) {
  EngineLinkRig rig(routes());
  ASSERT_TRUE(rig.connect());
  json event = {{"eventId", "e1"}, {"sourceAVChannelId", "ch-1"}};
  rig.engine().engine_command({{"cmd", "emit"}, {"event", "eventDidStart"}, {"args", json::array({event})}});
  auto start = next_stream_command(rig);
  ASSERT_TRUE(start);
  ASSERT_TRUE(std::holds_alternative<LiveKitCommand::StartStream>(start->value));
  EXPECT_EQ(std::get<LiveKitCommand::StartStream>(start->value).token, "lk-token");
  EXPECT_EQ(requests_to(rig.engine(), "POST", "/agent/session-token"), 1u);

  rig.engine().engine_command({{"cmd", "emit"}, {"event", "eventDidEnd"}, {"args", json::array({event})}});
  auto end = next_stream_command(rig);
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<LiveKitCommand::EndStream>(end->value));
}

// A binary event reaches the handler as its attachments alone: a deletion
// whose agent cannot be read leaves the sign-in and the link as they were.
TEST(EngineLink, ABinaryAgentDeletionKeepsTheSession) {
  EngineLinkRig rig(routes());
  ASSERT_TRUE(rig.connect());
  auto from = g_log->mark();
  rig.engine().engine_command({{"cmd", "emit"},
                               {"event", "agentDidDelete"},
                               {"args", json::array({{{"id", "other"}}, {{"$binary", "AA=="}}})}});
  ASSERT_TRUE(
      g_log->wait_for_count("Ignored agentDidDelete whose payload names no agent that can be read", 1, 10s, from))
      << ::testing::PrintToString(g_log->lines(from));
  EXPECT_TRUE(rig.link()->live->value.is_session_valid);
  auto saved = load_saved_socket_session(rig.link()->config.path());
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_TRUE(saved->is_session_valid);
  EXPECT_FALSE(rig.link()->manager->link_snapshot().auth_error);
  EXPECT_TRUE(rig.transport()->is_connected());
}

// Events too large to be parsed whole (here 200,000 empty objects, some
// 4 MB once parsed) reach their handlers with what the handlers read:
// another agent's deletion is still ignored, a start still streams, this
// agent's deletion still signs it out. The client says so once per
// connection.
TEST(EngineLink, EventsTooLargeToParseWholeAreHandledOnWhatTheyRead) {
  EngineLinkRig rig(routes());
  ASSERT_TRUE(rig.connect());
  auto from = g_log->mark();
  json junk = json::array();
  for (int i = 0; i < 200000; ++i) junk.push_back(json::object());
  auto emit = [&](const char* name, json args) {
    rig.engine().engine_command({{"cmd", "emit"}, {"event", name}, {"args", std::move(args)}});
  };

  emit("agentDidDelete", json::array({{{"id", "other"}}, junk}));
  ASSERT_TRUE(g_log->wait_for_count("Ignored agentDidDelete for another agent", 1, 10s, from))
      << ::testing::PrintToString(g_log->lines(from));
  emit("eventDidStart", json::array({{{"eventId", "e1"}, {"sourceAVChannelId", "ch-1"}, {"agenda", junk}}}));
  auto start = next_stream_command(rig);
  ASSERT_TRUE(start);
  EXPECT_TRUE(std::holds_alternative<LiveKitCommand::StartStream>(start->value));
  emit("agentDidDelete", json::array({{{"agent", junk}}}));
  auto stop = next_stream_command(rig);
  ASSERT_TRUE(stop);
  EXPECT_TRUE(std::holds_alternative<LiveKitCommand::Disconnect>(stop->value));
  auto saved = load_saved_socket_session(rig.link()->config.path());
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_FALSE(saved->is_session_valid);
  EXPECT_EQ(g_log->count("socketio",
                         "Socket.IO event with more than 10000 JSON values: only what its handling reads was kept "
                         "(logged once per connection)",
                         from),
            1);
}

TEST(EngineLink, AFloodOfRefreshEventsKeepsRequestsBoundedAndAStartAfterItStillStreams) {
  // The channel list never answers: every channel event would hold a request
  // open for good if each ran on its own.
  json r = routes();
  r["routes"].push_back(route("GET", "/avs", {{"hang", true}}));
  EngineLinkRig rig(r);
  ASSERT_TRUE(rig.connect());
  auto from = g_log->mark();
  for (const char* name : {"agentDidUpdate", "avDidCreate", "avDidUpdate", "avDidDelete", "handleAgentRefresh"})
    rig.engine().engine_command(
        {{"cmd", "emit"}, {"event", name}, {"args", json::array({{{"id", "x"}}})}, {"times", 1000}});
  json event = {{"eventId", "e1"}, {"sourceAVChannelId", "ch-1"}};
  rig.engine().engine_command({{"cmd", "emit"}, {"event", "eventDidStart"}, {"args", json::array({event})}});

  auto start = next_stream_command(rig);
  ASSERT_TRUE(start);
  EXPECT_TRUE(std::holds_alternative<LiveKitCommand::StartStream>(start->value));
  // The channel list is given up at its limit, and the warning says why.
  EXPECT_TRUE(g_log->wait_for_count("retry channel selection to fetch current channels: Channel list refresh timed out",
                                    1, 30s, from));
  // Each refresh kind runs once at a time on the connection, with one more
  // waiting: three channel lists at most, the agent's own refreshes taking
  // turns, and the stream token.
  int peak = 0;
  for (const auto& req : rig.engine().requests()) peak = std::max(peak, req.open_on_arrival);
  EXPECT_LE(peak, 5);
  EXPECT_GT(requests_to(rig.engine(), "GET", "/avs"), 0u);
}

}  // namespace
}  // namespace tl::daemon
