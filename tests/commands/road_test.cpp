// The agent's whole road, run as a user would start it: signed in and
// connected to the fake Engine, "eventDidStart" makes it fetch a stream token
// from the fake backend, join the test SFU and publish the microphone (the
// private PulseAudio server's 440 Hz tone), which the SFU decodes;
// "eventDidEnd" makes it unpublish and leave. A stop that arrives while the
// join is still unanswered ends the road there. Runs inside a network
// namespace holding only lo.

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "commands/agent_under_test.hpp"
#include "platform/signal/sfu_process.hpp"
#include "support/agent_home.hpp"
#include "support/background_process.hpp"
#include "support/fake_backend.hpp"
#include "support/file_text.hpp"
#include "support/pulse_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string text_of(const fs::path& p) { return slurp(p); }

const json kEvent = {{"eventId", "e1"}, {"sourceAVChannelId", "ch-1"}, {"startedAt", "2026-12-16T10:00:00.000Z"}};

// The fixture (first: it sets the audio environment the agent inherits), the
// SFU with `sfu_settings`, the backend, and `run` signed in and connected to
// the fake Engine.
class Road {
 public:
  explicit Road(json sfu_settings)
      : sfu_("test-token", std::move(sfu_settings)), backend_(road_routes(sfu_.url()), std::nullopt, EngineOptions{}) {
    // The monitor of a paced player, not the sine source: that one delivers
    // its audio in 2 s blocks, which reach the SFU with gaps.
    if (!pulse_.start_player("440", 60, 0.5)) throw std::runtime_error("the player did not start");
    json state = {{"session_token", "tok-A"},
                  {"session_expire_at", 0},
                  {"session_authenticated_at", 1},
                  {"is_session_valid", true},
                  {"av_channel_id", "ch-1"}};
    write_agent_config(home_.path(), state, {{"audio_device_pref", "test_monitor"}});
    BackgroundOptions o;
    o.args = {kAgentUnderTest, "run"};
    o.env = {{"HOME", home_.path().string()},
             {"PATH", "/usr/bin:/bin"},
             {"TESSARALOOM_TEST_API_URL", backend_.base_url()},
             // The namespace holds only lo.
             {"TESSARALOOM_TEST_ICE_ADDRESSES", "127.0.0.1"},
             {"TESSARALOOM_LOG", "info,livekit::rtc_engine::lk_runtime=debug"}};
    for (const char* name : {"ALSA_CONFIG_PATH", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(name)) o.env.push_back({name, v});
    run_.emplace(o);
  }

  // Started and connected to the Engine.
  ::testing::AssertionResult ready() {
    if (!wait_file_text(log(), "Agent started successfully", 20s)) return ::testing::AssertionFailure() << run_->err();
    if (!backend_.wait_engine([](const EngineEvents& all) { return !engine_events_of(all, "connect").empty(); }, 30s))
      return ::testing::AssertionFailure() << text_of(log());
    return ::testing::AssertionSuccess();
  }

  void emit(const char* event) {
    backend_.engine_command({{"cmd", "emit"}, {"event", event}, {"args", json::array({kEvent})}});
  }

  bool token_asked() {
    return backend_.wait_engine(
        [&](const EngineEvents&) {
          for (const auto& r : backend_.requests())
            if (r.method == "POST" && r.url == "/agent/session-token") return true;
          return false;
        },
        20s);
  }

  SfuProcess& sfu() { return sfu_; }
  BackgroundProcess& run() { return *run_; }
  fs::path log() const { return home_.path() / ".tessaraloom" / "logs" / "agent.log"; }

 private:
  PulseFixture pulse_;
  SfuProcess sfu_;
  FakeBackend backend_;
  TempDir home_{"tl-road"};
  std::optional<BackgroundProcess> run_;
};

TEST(Road, EventStartJoinsTheSfuWithTheToneAndEventEndLeaves) {
  // Four seconds of decoded audio: on a loaded machine the capture may start
  // a moment after the track; the median over the window still finds the tone.
  Road road(json{{"tone_after_ms", 4000}});
  ASSERT_TRUE(road.ready());
  // The WebRTC runtime is made as `run` starts, before any event asks for it.
  ASSERT_TRUE(wait_file_text(road.log(), "LkRuntime::new()", 30s)) << text_of(road.log());
  road.emit("eventDidStart");
  ASSERT_TRUE(road.token_asked()) << text_of(road.log());
  ASSERT_FALSE(road.sfu().wait_event("joined", 30s).is_null()) << text_of(road.log());

  json tone = road.sfu().wait_event("tone", 30s);
  ASSERT_FALSE(tone.is_null()) << text_of(road.log());
  EXPECT_NEAR(tone["frequency"].get<double>(), 440.0, 10.0) << tone.dump();

  const std::size_t before_end = road.sfu().mark();
  road.emit("eventDidEnd");
  json left = road.sfu().wait_event("ws_closed", 30s, before_end);
  EXPECT_FALSE(left.is_null()) << text_of(road.log());

  road.run().signal(SIGTERM);
  EXPECT_EQ(road.run().wait_exit(30s), std::optional<int>(0)) << road.run().err();

  // ...and only then: the event's room used the same one.
  const std::string all = text_of(road.log());
  const auto made = all.find("LkRuntime::new()");
  EXPECT_EQ(all.find("LkRuntime::new()", made + 1), std::string::npos) << all;
  // ALSA's plugin probes print nothing of their own.
  EXPECT_EQ(road.run().err().find("snd_pcm_jack_open"), std::string::npos) << road.run().err();
}

// The server answers the join only after the user stopped the agent: the
// agent neither joins nor publishes, and ends without waiting for the room.
TEST(Road, AStopWhileTheJoinIsUnansweredPublishesNothing) {
  Road road(json{{"hold_join", true}});
  ASSERT_TRUE(road.ready());
  road.emit("eventDidStart");
  ASSERT_FALSE(road.sfu().wait_event("join_held", 30s).is_null()) << text_of(road.log());

  const auto stopped_at = std::chrono::steady_clock::now();
  road.run().signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  road.sfu().command({{"cmd", "release_join"}});
  EXPECT_EQ(road.run().wait_exit(60s), std::optional<int>(0)) << road.run().err();
  std::cout << "road: exit " << std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count()
            << " s after SIGTERM" << std::endl;
  // Anything the agent still sent after the release has arrived by now:
  // the SFU answers a command only after what came before it.
  road.sfu().command({{"cmd", "stats"}});
  auto published = road.sfu().seen(
      [](const json& e) { return e.value("event", "") == "request" && e.value("kind", "") == "add_track"; });
  EXPECT_TRUE(published.empty()) << text_of(road.log());
  EXPECT_FALSE(wait_file_text(road.log(), "still closing its room", 0ms)) << text_of(road.log());
}

// How a server holds a join back: the setting, the event that says it holds
// one, the command that lets it go, and the event (with its flag) that says
// whether the release still found the agent's socket.
struct Hold {
  const char* setting;
  const char* held;
  const char* release;
  const char* released;
  const char* found;
};

// Stops `run` while the SFU holds the join back as `hold` says, releases it
// `release_ms` later each time (TL_ROAD_STOP_ROUNDS repeats the set), and
// expects every stop to end the signalling connection with a LeaveRequest
// and publish nothing.
void stops_leave_the_room(const Hold& hold, std::initializer_list<int> release_after_ms) {
  int rounds = 1;
  if (const char* n = std::getenv("TL_ROAD_STOP_ROUNDS")) rounds = std::max(1, std::atoi(n));
  int left = 0, total = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int release_ms : release_after_ms) {
      SCOPED_TRACE("release " + std::to_string(release_ms) + " ms after the stop, round " + std::to_string(round));
      Road road(json{{hold.setting, true}});
      ASSERT_TRUE(road.ready());
      road.emit("eventDidStart");
      ASSERT_FALSE(road.sfu().wait_event(hold.held, 30s).is_null()) << text_of(road.log());
      const std::size_t from = road.sfu().mark();
      road.run().signal(SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(release_ms));
      road.sfu().command({{"cmd", hold.release}});
      ASSERT_EQ(road.run().wait_exit(60s), std::optional<int>(0)) << road.run().err();
      // A release that found the agent's socket gone had no connection left
      // to end; any other connection ends before its events are counted.
      auto released = road.sfu().seen_event(hold.released, from);
      const bool found = !released.empty() && released[0].value(hold.found, false);
      if (found) {
        ASSERT_FALSE(road.sfu().wait_event("ws_closed", 10s, from).is_null());
      }
      road.sfu().command({{"cmd", "stats"}});
      auto leave = road.sfu().seen(
          [](const json& e) { return e.value("event", "") == "request" && e.value("kind", "") == "leave"; }, from);
      auto published = road.sfu().seen(
          [](const json& e) { return e.value("event", "") == "request" && e.value("kind", "") == "add_track"; });
      std::cout << "road stop (" << hold.setting << "): release after " << release_ms << " ms, " << hold.found << " "
                << (found ? "yes" : "no") << ", " << (leave.empty() ? "socket dropped" : "left") << std::endl;
      EXPECT_FALSE(leave.empty()) << text_of(road.log());
      EXPECT_TRUE(published.empty());
      left += !leave.empty();
      ++total;
    }
  }
  std::cout << "road stop (" << hold.setting << "): " << left << " of " << total
            << " stops left the room with a LeaveRequest" << std::endl;
}

// A stop that lands while the server holds the join back: whether the
// server completes the join after the stop or never gets to, the agent ends
// its signalling connection with a LeaveRequest, never by dropping it, so
// the server has no participant to wait for.
TEST(Road, AStopDuringAJoinLeavesTheRoomProperly) {
  stops_leave_the_room({"hold_join", "join_held", "release_join", "join_released", "delivered"}, {0, 100, 300});
}

// The same a step earlier: the server holds the WebSocket upgrade itself and
// answers it just after the stop. The upgrade request is the join, so the
// connection that opens must leave too.
TEST(Road, AStopWhileTheServerHoldsTheUpgradeLeavesTheRoomProperly) {
  stops_leave_the_room({"hold_upgrade", "upgrade_held", "release_upgrade", "upgrade_released", "upgraded"},
                       {0, 20, 60});
}

}  // namespace
}  // namespace tl::test
