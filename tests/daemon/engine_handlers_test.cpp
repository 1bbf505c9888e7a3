// Engine event handling against the fake backend; the LiveKit manager's
// commands are drained from its channel instead of running the manager.

#include "daemon/event_dispatch.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include <condition_variable>
#include <cstdlib>

#include "audio/sound_check.hpp"
#include "audio/stream_scope.hpp"
#include "base/log.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/saved_session.hpp"
#include "daemon/saved_session_fixture.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/race.hpp"
#include "platform/async/runtime.hpp"
#include "support/fake_backend.hpp"
#include "support/foreign_lock.hpp"

namespace tl::daemon {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using audio::LiveKitCommand;

const tl::test::LogCapture* g_log = &tl::test::LogCapture::installed();

TEST(StreamEventIds, ReadsIdsAndOccurrenceKeys) {
  struct Case {
    json payload;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {{{"eventId", "e1"}, {"sourceAVChannelId", "ch-1"}}, "e1"},
      {{{"id", "e1"}, {"sourceAVChannelId", "ch-1"}}, "e1"},
      {{{"eventId", "e1"}, {"id", "e1"}, {"sourceAVChannelId", "ch-1"}}, "e1"},
      {{{"eventId", "e1"}, {"id", "e2"}, {"sourceAVChannelId", "ch-1"}}, std::nullopt},
      {{{"eventId", "e1"}, {"id", 1}, {"sourceAVChannelId", "ch-1"}}, std::nullopt},
      {{{"eventId", ""}, {"sourceAVChannelId", "ch-1"}}, std::nullopt},
      {{{"eventId", "e1"}, {"sourceAVChannelId", ""}}, std::nullopt},
      {{{"eventId", "e1"}}, std::nullopt},
      {json::array({"e1"}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto ids = parse_stream_event_ids(c.payload);
    EXPECT_EQ(ids ? std::optional<std::string>(ids->event_id) : std::nullopt, c.id) << c.payload;
  }
  const std::string t24 = "2026-12-16T17:00:00.000Z";
  EXPECT_EQ(event_instance_key({{"startedAt", t24}}, "e1"), "e1" + std::string(1, '\0') + t24);
  for (const json& other : {json(t24.substr(1)), json(t24 + "Z"), json("2026-12-16T17:00:00.000+"), json(5), json()})
    EXPECT_EQ(event_instance_key({{"startedAt", other}}, "e1"), "e1") << other;
  EXPECT_EQ(channel_id_payload("ch-1"), json({{"avChannelId", "ch-1"}}));
}

json route(const std::string& method, const std::string& path, json responses) {
  return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}

const json kToken = {{"accessToken", "lk-token"}, {"livekitUrl", "wss://lk.example"}};

json agent_record(const std::string& channel) {
  return {{"id", "agent-1"},
          {"tenant", {{"id", "t1"}, {"name", "Tenant"}}},
          {"isAudioEnabled", true},
          {"avChannel", {{"id", channel}, {"name", "Channel"}}}};
}

class EngineHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.emplace(
        json{{"routes", json::array({route("POST", "/agent/session-token", json::array({{{"json", kToken}}})),
                                     route("GET", "/agent", json::array({{{"json", agent_record("ch-2")}}})),
                                     route("GET", "/avs", json::array({{{"json", json::array()}}}))})}});
    setenv("TESSARALOOM_TEST_API_URL", backend_->base_url().c_str(), 1);
    auto rt = async::MultiThreadRuntime::build(2);
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    auto config = core::ConfigManager::create(dir_.path() / "config.json");
    ASSERT_TRUE(config) << config.error().full();
    core::AgentState s;
    s.session_token = "tok-A";
    s.is_session_valid = true;
    s.av_channel_id = "ch-1";
    auto live = std::make_shared<core::LiveAgentState>();
    live->value = s;
    auto [tx, rx] = audio::LiveKitCommandQueue::create();
    commands_ = std::move(rx);
    auto transport = SocketTransport::start(10s, SocketConnector{});
    ASSERT_TRUE(transport);
    auto manager = std::make_shared<SocketIoManager>();
    manager->live = live;
    manager->transport = *transport;
    manager->livekit_commands = tx;
    link_ = std::make_shared<EngineLink>(EngineLink{
        live, std::make_shared<audio::StreamScopeCell>(), manager, std::make_shared<audio::AudioController>(tx),
        *config, std::make_shared<core::BackendClient>(core::BackendClient::create()),
        [] { return std::optional<std::string>("Mic A"); }, std::make_shared<async::TaskGroup>(runtime_->executor())});
  }
  void TearDown() override { link_->publishes->cancel(); }

  void dispatch(const std::string& name, json first) {
    SocketEvent e{name, json::array({std::move(first)}), session_};
    auto r = runtime_->block_on(dispatch_socket_event(link_, std::move(e)));
    ASSERT_TRUE(r);
  }

  // The next command the manager would have taken, within a limit.
  std::optional<LiveKitCommand> next_command(std::chrono::milliseconds limit = 10s) {
    auto c = commands_.recv_blocking_until(std::chrono::steady_clock::now() + limit);
    if (!c) return std::nullopt;
    return std::move(*c);
  }

  std::size_t posts() {
    std::size_t n = 0;
    for (const auto& r : backend_->requests()) n += r.method == "POST" && r.url == "/agent/session-token";
    return n;
  }

  // The token route answers the next request with `answer`, the later ones
  // with a token. The server counts a route's answers across scripts, so
  // the ones used so far are filled in first.
  void answer_token_next(const json& answer) {
    json answers = json::array();
    for (std::size_t i = 0; i < posts(); ++i) answers.push_back({{"json", kToken}});
    answers.push_back(answer);
    answers.push_back({{"json", kToken}});
    backend_->set_script(json{{"routes", json::array({route("POST", "/agent/session-token", answers)})}});
  }

  static json event(const std::string& id, const std::string& channel, std::optional<std::string> started = {}) {
    json e = {{"eventId", id}, {"sourceAVChannelId", channel}};
    if (started) e["startedAt"] = *started;
    return e;
  }

  test::TempDir dir_;
  std::optional<test::FakeBackend> backend_;
  std::unique_ptr<async::MultiThreadRuntime> runtime_;
  audio::LiveKitCommandReceiver commands_;
  std::shared_ptr<EngineLink> link_;
  SocketSession session_ = SocketSession::create("tok-A");
};

TEST_F(EngineHandlersTest, EventStartsAndEndsDriveTheStream) {
  const std::string t1 = "2026-12-16T17:00:00.000Z";
  // Start on the agent's channel: the token request, then StartStream.
  dispatch("eventDidStart", event("e1", "ch-1", t1));
  auto start = next_command();
  ASSERT_TRUE(start);
  auto* s = std::get_if<LiveKitCommand::StartStream>(&start->value);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->token, "lk-token");
  EXPECT_EQ(s->url, "wss://lk.example");
  EXPECT_EQ(s->device, "Mic A");
  EXPECT_EQ(s->lease.av_channel_id(), "ch-1");
  auto reqs = backend_->requests();
  ASSERT_EQ(posts(), 1u);
  EXPECT_EQ(json::parse(reqs.back().body), json({{"avChannelId", "ch-1"}}));
  EXPECT_EQ(reqs.back().header("X-API-TOKEN"), "tok-A");

  // A repeat, and another channel's event: nothing.
  dispatch("eventDidStart", event("e1", "ch-1", t1));
  dispatch("eventDidStart", event("e9", "ch-2"));
  EXPECT_FALSE(next_command(300ms));
  EXPECT_EQ(posts(), 1u);

  // The end: EndStream; that occurrence is refused afterwards.
  dispatch("eventDidEnd", event("e1", "ch-1"));
  auto end = next_command();
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<LiveKitCommand::EndStream>(end->value));
  dispatch("eventDidStart", event("e1", "ch-1", t1));
  EXPECT_EQ(posts(), 1u);

  // A new event moved away to another channel ends the stream.
  dispatch("eventDidStart", event("e2", "ch-1"));
  ASSERT_TRUE(next_command());                      // its StartStream
  dispatch("eventDidUpdate", event("e2", "ch-1"));  // still here: nothing
  EXPECT_FALSE(next_command(300ms));
  dispatch("eventDidUpdate", event("e2", "ch-2"));
  auto moved = next_command();
  ASSERT_TRUE(moved);
  EXPECT_TRUE(std::holds_alternative<LiveKitCommand::EndStream>(moved->value));
}

TEST_F(EngineHandlersTest, AFailedTokenRequestIsLoggedAndTheStartAcceptedAgain) {
  struct Case {
    const char* name;
    json failing;  // the token route's first answer
    std::chrono::milliseconds limit;
    const char* logged;
  };
  // The late answer is held far beyond the (shortened) limit.
  const Case cases[] = {
      {"backend error", {{"status", 500}}, audio::kStreamTokenLimit, "Could not publish event audio: "},
      {"answer later than the limit",
       {{"delayMs", 5000}, {"json", kToken}},
       300ms,
       "Could not publish event audio: Stream token request timed out"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = posts();
    answer_token_next(c.failing);
    link_->stream_token_limit = c.limit;
    auto from = g_log->mark();
    std::string id = "e5-" + std::to_string(++n);
    dispatch("eventDidStart", event(id, "ch-1"));
    ASSERT_TRUE(g_log->wait_for_count(c.logged, 1, 10s, from)) << ::testing::PrintToString(g_log->lines(from));
    EXPECT_FALSE(commands_.try_recv());
    // The failed start gave its claim back: a repeat is accepted.
    dispatch("eventDidStart", event(id, "ch-1"));
    auto start = next_command();
    ASSERT_TRUE(start);
    EXPECT_TRUE(std::holds_alternative<LiveKitCommand::StartStream>(start->value));
    EXPECT_EQ(posts(), before + 2);
  }
}

TEST_F(EngineHandlersTest, AStartedAtOfAnotherShapeLeavesTheBareEventId) {
  struct Case {
    const char* name;
    std::string first, later;  // startedAt of a start and of its restart
    bool timed;                // the occurrence key carries the startedAt
  };
  const Case cases[] = {
      {"23 characters", "026-12-16T17:00:00.000Z", "026-12-16T17:00:01.000Z", false},
      {"25 characters", "2026-12-16T17:00:00.0000Z", "2026-12-16T17:00:01.0000Z", false},
      {"24 characters not ending in Z", "2026-12-16T17:00:00.000+", "2026-12-16T17:00:01.000+", false},
      {"24 characters ending in Z", "2026-12-16T17:00:00.000Z", "2026-12-16T17:00:01.000Z", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "e7-" + std::to_string(++n);
    auto before = posts();
    dispatch("eventDidStart", event(id, "ch-1", c.first));
    ASSERT_TRUE(next_command());
    std::string key = c.timed ? id + std::string(1, '\0') + c.first : id;
    EXPECT_EQ(link_->streams->lock()->current_event, key);
    // A later start of the same event: a new occurrence only when the
    // startedAt is part of the key; otherwise a repeat of the one served.
    dispatch("eventDidStart", event(id, "ch-1", c.later));
    if (c.timed) {
      ASSERT_TRUE(next_command());
      EXPECT_EQ(posts(), before + 2);
    } else {
      EXPECT_FALSE(next_command(300ms));
      EXPECT_EQ(posts(), before + 1);
      EXPECT_EQ(link_->streams->lock()->current_event, id);
    }
  }
}

TEST_F(EngineHandlersTest, AnotherActiveInstanceIsReportedOnStandardError) {
  auto from = g_log->mark();
  ::testing::internal::CaptureStderr();
  dispatch("agentIsAlreadyActive", json::object());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: Another instance of this agent is already active!\n"), std::string::npos) << err;
  EXPECT_EQ(
      g_log->count("tessaraloom_cli_agent::managers::socket_events",
                   "🔌 Socket.IO event: agentIsAlreadyActive - Another instance of this agent is already active", from),
      1);
  // Nothing else changes: the link stays, audio is left alone.
  EXPECT_FALSE(session_.is_cancelled());
  EXPECT_FALSE(commands_.try_recv());
}

TEST_F(EngineHandlersTest, AHeldAgentRequestIsCancelledSoonAfterTheSavedTokenChanges) {
  const auto path = link_->config.path();
  testing::write_config(path, testing::signed_in("tok-A"));
  backend_->set_script(json{
      {"routes",
       json::array({route("GET", "/agent", json::array({{{"delayMs", 5000}, {"json", agent_record("ch-1")}}}))})}});
  auto asked = [&] {
    for (const auto& r : backend_->requests())
      if (r.method == "GET" && r.url == "/agent") return true;
    return false;
  };
  std::chrono::steady_clock::time_point changed_at{};
  std::thread changer([&] {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!asked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    changed_at = std::chrono::steady_clock::now();
    testing::write_config(path, testing::signed_in("tok-B"));
  });
  // The real guard over the real handler, with the saved session read every
  // 100 ms as the supervisor's feed reads it.
  auto saved = std::make_shared<SavedSessionWatch>(path, 100ms);
  EventGuardContext ctx{link_->live, saved, link_->manager->transport.get()};
  SocketEvent update{"agentDidUpdate", json::array({json::object()}), session_};
  auto r = runtime_->block_on(
      async::race(socket_session_loop(ctx, std::move(update), make_socket_dispatch(link_)), saved->feed()));
  auto ended_at = std::chrono::steady_clock::now();
  changer.join();
  ASSERT_TRUE(r);
  ASSERT_TRUE(asked());
  EXPECT_TRUE(session_.is_cancelled());  // the connection was abandoned
  // Ended (handler aborted and joined) long before the held answer; the
  // check itself comes within 100 ms, the rest is margin for a loaded host.
  EXPECT_LT(ended_at - changed_at, 3s);
  // The handler never saw an answer: no ResumeAudio, no SuspendAudio.
  EXPECT_FALSE(commands_.try_recv());
}

// The sound checks' automatic stops run on a manual clock: their end times
// come the moment the test moves the clock.
TEST_F(EngineHandlersTest, SoundChecksPublishAndEndThroughTheStream) {
  auto clock = std::make_shared<async::ManualClock>();
  async::set_time_source(runtime_->executor(), clock);
  enum Kind { check_starts, check_stops, event_starts, event_ends, time_passes };
  struct Step {
    Kind kind;
    const char* expect;  // "start", "end", or nullptr: no command
    std::chrono::milliseconds passes{0};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t posts;
    json token = {{"json", kToken}};  // the token route's answer
  };
  // Every sound check here ends 60 s after its case begins.
  const Case cases[] = {
      {"a failed publish ends its sound check",
       {{check_starts, "end"}, {time_passes, nullptr, 60s}},
       1,
       {{"status", 500}}},
      {"published, then ended at its end time",
       {{check_starts, "start"}, {time_passes, nullptr, 55s}, {time_passes, "end", 5s}},
       1},
      {"a repeated notice publishes once",
       {{check_starts, "start"}, {check_starts, nullptr}, {time_passes, "end", 60s}},
       1},
      {"a stop notice ends it early", {{check_starts, "start"}, {check_stops, "end"}, {time_passes, nullptr, 60s}}, 1},
      {"an event's end during the check leaves the microphone to the check",
       {{event_starts, "start"}, {check_starts, nullptr}, {event_ends, nullptr}, {time_passes, "end", 60s}},
       1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A clean slate: the previous case's automatic stops go with its group.
    link_->publishes = std::make_shared<async::TaskGroup>(runtime_->executor());
    link_->streams = std::make_shared<audio::StreamScopeCell>();
    while (commands_.try_recv()) {}
    auto before = posts();
    answer_token_next(c.token);
    auto from = g_log->mark();
    std::string check_id = "sc-" + std::to_string(++n);
    std::string event_id = "e8-" + std::to_string(n);
    json notice = {{"avChannelId", "ch-1"}, {"soundCheckId", check_id}, {"endsAt", audio::unix_time_ms() + 60000}};
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case check_starts: dispatch("avChannelSoundCheckShouldStart", notice); break;
        case check_stops:
          dispatch("avChannelSoundCheckShouldStop", {{"avChannelId", "ch-1"}, {"soundCheckId", check_id}});
          break;
        case event_starts: dispatch("eventDidStart", event(event_id, "ch-1")); break;
        case event_ends: dispatch("eventDidEnd", event(event_id, "ch-1")); break;
        case time_passes: {
          // The automatic stop must be asleep before time moves.
          auto until = std::chrono::steady_clock::now() + 10s;
          while (clock->sleepers() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
          ASSERT_GT(clock->sleepers(), 0u);
          clock->advance(step.passes);
          break;
        }
      }
      auto command = next_command(step.expect ? 10s : 300ms);
      if (!step.expect) {
        EXPECT_FALSE(command) << "after step " << step.kind;
        continue;
      }
      ASSERT_TRUE(command) << "after step " << step.kind;
      if (std::string(step.expect) == "start") {
        auto* start = std::get_if<LiveKitCommand::StartStream>(&command->value);
        ASSERT_TRUE(start);
        EXPECT_EQ(start->device, "Mic A");
        EXPECT_EQ(start->lease.av_channel_id(), "ch-1");
      } else {
        EXPECT_TRUE(std::holds_alternative<LiveKitCommand::EndStream>(command->value));
      }
    }
    EXPECT_EQ(posts(), before + c.posts);
    EXPECT_EQ(json::parse(backend_->requests().back().body), json({{"avChannelId", "ch-1"}}));
    EXPECT_EQ(g_log->matching("Could not publish sound check: ", from), c.token.contains("status") ? 1u : 0u);
  }
}

TEST_F(EngineHandlersTest, AgentUpdatesFollowTheBackend) {
  // The channel moved: Disconnect, a request for streams (not connected
  // here, so only logged), then ResumeAudio.
  dispatch("agentDidUpdate", json::object());
  auto first = next_command();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<LiveKitCommand::Disconnect>(first->value));
  auto second = next_command();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<LiveKitCommand::ResumeAudio>(second->value));
  EXPECT_TRUE(g_log->wait_for_count("Could not request channel streams: Socket is not connected", 1, 1s));
  EXPECT_EQ(link_->live->value.av_channel_id, "ch-2");

  // The backend fails: audio suspended.
  backend_->set_script(json{{"routes", json::array({route("GET", "/agent", json::array({{{"status", 500}}}))})}});
  dispatch("agentDidUpdate", json::object());
  auto suspended = next_command();
  ASSERT_TRUE(suspended);
  EXPECT_TRUE(std::holds_alternative<LiveKitCommand::SuspendAudio>(suspended->value));

  // Channel list events refresh the channel cache.
  dispatch("avDidCreate", json::object());
  bool fetched = false;
  for (const auto& r : backend_->requests()) fetched |= r.method == "GET" && r.url == "/avs";
  EXPECT_TRUE(fetched);
}

TEST_F(EngineHandlersTest, AgentDeletionSignsOutOnlyForThisAgent) {
  core::AgentState s = link_->live->value;
  s.agent_details.id = "agent-1";
  core::CliAgentStateStore store(link_->config);
  ASSERT_TRUE(*runtime_->block_on(link_->live->save(s, store)));
  auto disconnects = [&] {
    int n = 0;
    while (auto c = commands_.try_recv()) n += std::holds_alternative<LiveKitCommand::Disconnect>(c->value);
    return n;
  };

  // Another agent's deletion: nothing.
  dispatch("agentDidDelete", json{{"id", "agent-2"}});
  dispatch("agentDidDelete", json{{"agentId", "agent-2"}});
  EXPECT_EQ(disconnects(), 0);
  EXPECT_FALSE(session_.is_cancelled());
  EXPECT_FALSE(link_->manager->link_snapshot().auth_error);
  ASSERT_TRUE(load_saved_socket_session(link_->config.path())->is_session_valid);

  // This agent's (named, or not named at all): signed out in the file and
  // live, audio stopped, the link abandoned and its token refused.
  for (const json& payload : {json{{"id", "agent-1"}}, json::object(), json(nullptr)}) {
    SCOPED_TRACE(payload.dump());
    ASSERT_TRUE(*runtime_->block_on(link_->live->save(s, store)));
    session_ = SocketSession::create("tok-A");
    dispatch("agentDidDelete", payload);
    EXPECT_GE(disconnects(), 1);
    EXPECT_TRUE(session_.is_cancelled());
    auto saved = load_saved_socket_session(link_->config.path());
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->is_session_valid);
    EXPECT_TRUE(saved->session_token.empty());
    EXPECT_FALSE(link_->live->value.is_session_valid);
    auto status = link_->manager->link_snapshot();
    EXPECT_TRUE(status.auth_error);
    EXPECT_EQ(status.rejected_token, "tok-A");
  }
}

// A payload its handler cannot read changes nothing: no sign-out, no stream
// started or ended, no sound check, no refused credentials, the link kept.
TEST_F(EngineHandlersTest, APayloadItsHandlerCannotReadChangesNothing) {
  core::AgentState s = link_->live->value;
  s.agent_details.id = "agent-1";
  core::CliAgentStateStore store(link_->config);
  ASSERT_TRUE(*runtime_->block_on(link_->live->save(s, store)));
  // A running event, which a readable end would end.
  dispatch("eventDidStart", event("e1", "ch-1"));
  auto start = next_command();
  ASSERT_TRUE(start);
  ASSERT_TRUE(std::holds_alternative<LiveKitCommand::StartStream>(start->value));
  const auto posts_before = posts();

  auto first = [](json v) { return SocketPayload(json::array({std::move(v)})); };
  // A binary event reaches the handlers as its attachments alone.
  const SocketPayload bytes = socketio::Bytes{0};
  const SocketPayload legacy = LegacyText{"agent-1"};
  const json ends_at = audio::unix_time_ms() + 60000;
  const std::pair<const char*, SocketPayload> cases[] = {
      {"agentDidDelete", bytes},
      {"agentDidDelete", legacy},
      {"agentDidDelete", first("agent-1")},
      {"agentDidDelete", first(json::array({"agent-1"}))},
      {"agentDidDelete", first({{"id", 1}})},
      {"agentDidDelete", first({{"agentId", {{"id", "agent-1"}}}})},
      {"agentDidDelete", first({{"id", "agent-1"}, {"agentId", false}})},
      {"eventDidStart", bytes},
      {"eventDidStart", legacy},
      {"eventDidStart", first(json::array({"e2", "ch-1"}))},
      {"eventDidStart", first({{"eventId", "e2"}})},
      {"eventDidStart", first({{"eventId", "e2"}, {"sourceAVChannelId", 1}})},
      {"eventDidEnd", bytes},
      {"eventDidEnd", legacy},
      {"eventDidEnd", first({{"eventId", 1}, {"sourceAVChannelId", "ch-1"}})},
      {"eventDidEnd", first({{"id", "e1"}})},
      {"eventDidDelete", bytes},
      {"eventDidDelete", first({{"eventId", "e1"}, {"sourceAVChannelId", nullptr}})},
      {"eventDidUpdate", bytes},
      {"eventDidUpdate", first({{"eventId", "e1"}, {"sourceAVChannelId", json::array({"ch-2"})}})},
      {"avChannelSoundCheckShouldStart", bytes},
      {"avChannelSoundCheckShouldStart", legacy},
      {"avChannelSoundCheckShouldStart",
       first({{"avChannelId", "ch-1"}, {"soundCheckId", "sc-1"}, {"endsAt", "soon"}})},
      {"avChannelSoundCheckShouldStart", first({{"avChannelId", 1}, {"soundCheckId", "sc-1"}, {"endsAt", ends_at}})},
      {"avChannelSoundCheckShouldStop", bytes},
      {"avChannelSoundCheckShouldStop", first({{"avChannelId", "ch-1"}, {"soundCheckId", 7}})},
      {"error", bytes},
      {"connect_error", bytes},
      {"connect_error", legacy},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(std::string(name) + " " + std::to_string(payload.index()) +
                 (std::holds_alternative<json>(payload) ? " " + std::get<json>(payload).dump() : ""));
    SocketEvent e{name, payload, session_};
    ASSERT_TRUE(runtime_->block_on(dispatch_socket_event(link_, std::move(e))));
    EXPECT_FALSE(commands_.try_recv());
    EXPECT_FALSE(session_.is_cancelled());
    EXPECT_TRUE(link_->live->value.is_session_valid);
    EXPECT_FALSE(link_->manager->link_snapshot().auth_error);
    EXPECT_EQ(link_->streams->lock()->current_event, "e1");
  }
  auto saved = load_saved_socket_session(link_->config.path());
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_TRUE(saved->is_session_valid);
  EXPECT_EQ(saved->session_token, "tok-A");
  // Nothing was started meanwhile: the readable end is the next command.
  dispatch("eventDidEnd", event("e1", "ch-1"));
  auto end = next_command();
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<LiveKitCommand::EndStream>(end->value));
  EXPECT_EQ(posts(), posts_before);
}

// A `login` in another process holds the configuration lock while the
// deletion arrives, saves a new session and lets go: the deletion signs out
// the session it was meant for, never the new one. The handler runs on a
// manual clock, so the test knows when it waits for the lock.
TEST_F(EngineHandlersTest, AgentDeletionKeepsASignInSavedMeanwhile) {
  core::CliAgentStateStore store(link_->config);
  ASSERT_TRUE(*runtime_->block_on(link_->live->save(link_->live->value, store)));
  auto newer = core::AgentConfig::make_default();
  newer.agent_state = core::to_agent_state_raw(testing::signed_in("tok-B"));
  auto newer_text = newer.write_pretty();
  ASSERT_TRUE(newer_text);
  test::ForeignLockedWrite login(core::config_lock_path(link_->config.path()), link_->config.path(), *newer_text);

  auto clock = std::make_shared<async::ManualClock>();
  async::set_time_source(runtime_->executor(), clock);
  const std::size_t mark = g_log->mark();
  std::atomic<bool> handled{false};
  std::thread deletion([&] {
    dispatch("agentDidDelete", json::object());
    handled = true;
  });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (clock->sleepers() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_GT(clock->sleepers(), 0u) << "the deletion never waited for the lock";
  ASSERT_TRUE(login.write_and_release());
  until = std::chrono::steady_clock::now() + 10s;
  while (!handled && std::chrono::steady_clock::now() < until) {
    clock->advance(10ms);
    std::this_thread::sleep_for(5ms);
  }
  deletion.join();

  auto saved = load_saved_socket_session(link_->config.path());
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_EQ(saved->session_token, "tok-B");
  EXPECT_TRUE(saved->is_session_valid);
  bool told = false;
  for (const auto& line : g_log->lines(mark))
    told |= line.find("Agent deletion changed no saved session") != std::string::npos;
  EXPECT_TRUE(told);
  // The deleted session's connection goes all the same.
  EXPECT_TRUE(session_.is_cancelled());
}

}  // namespace
}  // namespace tl::daemon
