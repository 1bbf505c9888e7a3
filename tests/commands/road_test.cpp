// The agent's whole road, run as a user would start it: signed in and
// connected to the fake Engine, "eventDidStart" makes it fetch a stream token
// from the fake backend, join the test SFU and publish the microphone (the
// private PulseAudio server's 440 Hz tone), which the SFU decodes;
// "eventDidEnd" makes it unpublish and leave. Runs inside a network namespace
// holding only lo.

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>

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

TEST(Road, EventStartJoinsTheSfuWithTheToneAndEventEndLeaves) {
  PulseFixture pulse;  // first: it sets the audio environment the agent inherits
  // Four seconds of decoded audio: on a loaded machine the capture may start
  // a moment after the track; the median over the window still finds the tone.
  SfuProcess sfu("test-token", json{{"tone_after_ms", 4000}});
  json agent = {{"id", "agent-1"},
                {"tenant", {{"id", "t1"}, {"name", "T"}}},
                {"isAudioEnabled", true},
                {"isMuted", false},
                {"avChannel", {{"id", "ch-1"}, {"name", "Main"}}}};
  json token = {{"accessToken", "test-token"}, {"livekitUrl", sfu.url()}};
  FakeBackend backend(
      json{{"routes", json::array({route("GET", "/agent", json::array({json{{"json", agent}}})),
                                   route("GET", "/avs", json::array({json{{"json", json::array()}}})),
                                   route("POST", "/agent/session-token", json::array({json{{"json", token}}}))})}},
      std::nullopt, EngineOptions{});

  TempDir home("tl-road");
  const fs::path dir = home.path() / ".tessaraloom";
  json state = {{"session_token", "tok-A"}, {"session_expire_at", 0}, {"session_authenticated_at", 1},
                {"is_session_valid", true}, {"av_channel_id", "ch-1"}};
  // The monitor of a paced player, not the sine source: that one delivers
  // its audio in 2 s blocks, which reach the SFU with gaps.
  ASSERT_TRUE(pulse.start_player("440", 60, 0.5));
  write_agent_config(home.path(), state, {{"audio_device_pref", "test_monitor"}});

  BackgroundOptions o;
  o.args = {kAgentUnderTest, "run"};
  o.env = {{"HOME", home.path().string()},
           {"PATH", "/usr/bin:/bin"},
           {"TESSARALOOM_TEST_API_URL", backend.base_url()},
           // The namespace holds only lo.
           {"TESSARALOOM_TEST_ICE_ADDRESSES", "127.0.0.1"},
           {"TESSARALOOM_LOG", "info,livekit::rtc_engine::lk_runtime=debug"}};
  for (const char* name : {"ALSA_CONFIG_PATH", "XDG_RUNTIME_DIR"})
    if (const char* v = std::getenv(name)) o.env.push_back({name, v});
  BackgroundProcess run(o);
  const fs::path log = dir / "logs" / "agent.log";
  ASSERT_TRUE(wait_file_text(log, "Agent started successfully", 20s)) << run.err();
  ASSERT_TRUE(backend.wait_engine(
      [](const EngineEvents& all) { return !engine_events_of(all, "connect").empty(); }, 30s))
      << text_of(log);

  // The WebRTC runtime is made as `run` starts, before any event asks for it.
  ASSERT_TRUE(wait_file_text(log, "LkRuntime::new()", 30s)) << text_of(log);

  json event = {{"eventId", "e1"}, {"sourceAVChannelId", "ch-1"}, {"startedAt", "2026-12-16T10:00:00.000Z"}};
  backend.engine_command({{"cmd", "emit"}, {"event", "eventDidStart"}, {"args", json::array({event})}});

  const bool token_asked = backend.wait_engine(
      [&](const EngineEvents&) {
        for (const auto& r : backend.requests())
          if (r.method == "POST" && r.url == "/agent/session-token") return true;
        return false;
      },
      20s);
  ASSERT_TRUE(token_asked) << text_of(log);
  ASSERT_FALSE(sfu.wait_event("joined", 30s).is_null()) << text_of(log);

  json tone = sfu.wait_event("tone", 30s);
  ASSERT_FALSE(tone.is_null()) << text_of(log);
  EXPECT_NEAR(tone["frequency"].get<double>(), 440.0, 10.0) << tone.dump();

  const std::size_t before_end = sfu.mark();
  backend.engine_command({{"cmd", "emit"}, {"event", "eventDidEnd"}, {"args", json::array({event})}});
  json left = sfu.wait_event("ws_closed", 30s, before_end);
  EXPECT_FALSE(left.is_null()) << text_of(log);

  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(30s), std::optional<int>(0)) << run.err();

  // ...and only then: the event's room used the same one.
  const std::string all = text_of(log);
  const auto made = all.find("LkRuntime::new()");
  EXPECT_EQ(all.find("LkRuntime::new()", made + 1), std::string::npos) << all;
  // ALSA's plugin probes print nothing of their own.
  EXPECT_EQ(run.err().find("snd_pcm_jack_open"), std::string::npos) << run.err();
}

}  // namespace
}  // namespace tl::test
