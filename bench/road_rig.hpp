#pragma once
// What the road benchmarks share: `tessaraloom-agent-test run` signed in
// against the fake backend and Engine and the test SFU, with the PulseAudio
// fixture playing 440 Hz into its null sink (captured from the monitor, as
// the road test does), and events started and ended through the fake Engine.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/agent_under_test.hpp"
#include "platform/signal/sfu_process.hpp"
#include "proc_stats.hpp"
#include "support/agent_home.hpp"
#include "support/background_process.hpp"
#include "support/fake_backend.hpp"
#include "support/pulse_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tl::bench {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class RoadRig {
 public:
  // `tone_seconds` bounds the player; `log` is TESSARALOOM_LOG for the agent.
  RoadRig(double tone_seconds)
      // The SFU stops listening to a track once it has judged its tone; a
      // long window keeps it listening until the first audible block.
      // TL_BENCH_FAST_PUBLISH=1: a server that announces fast publish.
      : sfu_("test-token",
             json{{"tone_after_ms", 600000}, {"fast_publish", std::getenv("TL_BENCH_FAST_PUBLISH") != nullptr}}),
        backend_(test::road_routes(sfu_.url()), std::nullopt, test::EngineOptions{}),
        home_("tl-road-bench") {
    // Played with a short latency: the monitor then hands a new recording
    // its first audio at once and in 10 ms fragments, as a microphone does,
    // instead of in blocks of up to two seconds. TL_BENCH_PLAYER_LATENCY_MS
    // changes it (0: the player's own).
    const char* latency = std::getenv("TL_BENCH_PLAYER_LATENCY_MS");
    player_ok_ = pulse_.start_player("440", tone_seconds, 0.5, latency ? unsigned(std::atoi(latency)) : 20u);
    json state = {{"session_token", "tok-A"},
                  {"session_expire_at", 0},
                  {"session_authenticated_at", 1},
                  {"is_session_valid", true},
                  {"av_channel_id", "ch-1"}};
    test::write_agent_config(home_.path(), state, {{"audio_device_pref", "test_monitor"}});
  }

  // TL_BENCH_LOG names a file that keeps the agent's log after the run.
  ~RoadRig() {
    std::error_code ec;
    if (const char* keep = std::getenv("TL_BENCH_LOG"))
      fs::copy_file(log(), keep, fs::copy_options::overwrite_existing, ec);
  }

  bool player_ok() const { return player_ok_; }
  test::SfuProcess& sfu() { return sfu_; }
  test::FakeBackend& backend() { return backend_; }
  fs::path log() const { return home_.path() / ".tessaraloom" / "logs" / "agent.log"; }
  test::BackgroundProcess& agent() { return *agent_; }

  // The player, then the agent up to its Engine link; when either is not,
  // a line on stderr says which.
  bool start(const std::string& exe, const std::string& log_filter,
             const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    if (!player_ok()) {
      std::fprintf(stderr, "the PulseAudio player did not start\n");
      return false;
    }
    if (!start_agent(exe, log_filter, extra)) {
      std::fprintf(stderr, "the agent did not reach the Engine: %s\n", agent().err().c_str());
      return false;
    }
    return true;
  }
  // Starts `run` and waits for the Engine link; false when it does not come.
  // `extra` joins the agent's environment.
  bool start_agent(const std::string& exe, const std::string& log_filter,
                   const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    test::BackgroundOptions o;
    o.args = {exe, "run"};
    o.env = {{"HOME", home_.path().string()},
             {"PATH", "/usr/bin:/bin"},
             {"TESSARALOOM_TEST_API_URL", backend_.base_url()},
             {"TESSARALOOM_TEST_ICE_ADDRESSES", "127.0.0.1"},
             {"TESSARALOOM_LOG", log_filter},
             // A user's GStreamer registry cache outlives the agent; a fresh
             // HOME would make the first runtime rebuild it (1-2 s).
             {"GST_REGISTRY", "/tmp/tl-bench-gst-registry-" + std::to_string(::getuid()) + ".bin"}};
    for (const char* name : {"ALSA_CONFIG_PATH", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(name)) o.env.push_back({name, v});
    for (const auto& e : extra) o.env.push_back(e);
    agent_ = std::make_unique<test::BackgroundProcess>(o);
    return backend_.wait_engine(
        [](const test::EngineEvents& all) { return !test::engine_events_of(all, "connect").empty(); }, 60s);
  }

  // Starts event number `n` (distinct id and start time) and waits for the
  // SFU's first audible block; false when none comes within 30 s.
  bool start_event(int n) {
    event_ = event(n);
    const std::size_t mark = sfu_.mark();
    backend_.engine_command({{"cmd", "emit"}, {"event", "eventDidStart"}, {"args", json::array({event_})}});
    if (!sfu_.wait_event("first_audio", 30s, mark).is_null()) return true;
    for (const auto& e : sfu_.seen({}, mark))
      if (e.value("event", "") != "ping") std::fprintf(stderr, "SFU: %s\n", e.dump().substr(0, 300).c_str());
    std::fflush(stderr);
    (void)std::system("pactl list short sink-inputs; pactl list short source-outputs; pactl list short sinks 1>&2");
    return false;
  }

  // Ends the current event; false when the agent does not leave the room.
  bool end_event() {
    const std::size_t mark = sfu_.mark();
    backend_.engine_command({{"cmd", "emit"}, {"event", "eventDidEnd"}, {"args", json::array({event_})}});
    return !sfu_.wait_event("ws_closed", 30s, mark).is_null();
  }

  void stop_agent() {
    if (!agent_) return;
    agent_->signal(SIGTERM);
    agent_->wait_exit(30s);
  }

 private:
  static json event(int n) {
    char started_at[64];
    std::snprintf(started_at, sizeof started_at, "2026-12-16T10:%02d:%02d.000Z", (n / 60) % 60, n % 60);
    return {{"eventId", "e" + std::to_string(n)}, {"sourceAVChannelId", "ch-1"}, {"startedAt", started_at}};
  }

  test::PulseFixture pulse_;  // first: the agent inherits its audio environment
  test::SfuProcess sfu_;
  test::FakeBackend backend_;
  test::TempDir home_;
  bool player_ok_ = false;
  std::unique_ptr<test::BackgroundProcess> agent_;
  json event_;
};

}  // namespace tl::bench
