// Memory kept per event: `tessaraloom-agent-test run` signed in and connected
// to the fake Engine, then EVENTS events in a row, each one joining the test
// SFU, publishing the PulseAudio fixture's microphone and leaving again. The
// agent's anonymous resident memory is read after each event; with a
// WRAPPER (e.g. "valgrind --tool=massif") the agent runs under it, for a
// profile of what stays allocated, with every wait ten times longer.
// TL_HEAP_PAUSE=SECONDS pauses after each event, to read the quiet agent
// from outside (gdb -p PID -batch -ex 'print mallinfo2().uordblks').
//
//   event_heap_bench EVENTS [WRAPPER...]

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/agent_under_test.hpp"
#include "platform/signal/sfu_process.hpp"
#include "support/agent_home.hpp"
#include "support/background_process.hpp"
#include "support/fake_backend.hpp"
#include "support/pulse_fixture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A "Key:   N kB" line of /proc/PID/status.
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 50;
  std::vector<std::string> wrapper(argv + std::min(argc, 2), argv + argc);
  const int slow = wrapper.empty() ? 1 : 10;

  tl::test::PulseFixture pulse;
  if (!pulse.start_player("440", 3600, 0.5)) return 1;
  tl::test::SfuProcess sfu("test-token");
  json agent = {{"id", "agent-1"}, {"tenant", {{"id", "t1"}, {"name", "T"}}}, {"isAudioEnabled", true},
                {"isMuted", false}, {"avChannel", {{"id", "ch-1"}, {"name", "Main"}}}};
  json token = {{"accessToken", "test-token"}, {"livekitUrl", sfu.url()}};
  tl::test::FakeBackend backend(
      json{{"routes", json::array({tl::test::route("GET", "/agent", json::array({json{{"json", agent}}})),
                                   tl::test::route("GET", "/avs", json::array({json{{"json", json::array()}}})),
                                   tl::test::route("POST", "/agent/session-token", json::array({json{{"json", token}}}))})}},
      std::nullopt, tl::test::EngineOptions{});

  tl::test::TempDir home("tl-heap");
  json state = {{"session_token", "tok-A"}, {"session_expire_at", 0}, {"session_authenticated_at", 1},
                {"is_session_valid", true}, {"av_channel_id", "ch-1"}};
  tl::test::write_agent_config(home.path(), state, {{"audio_device_pref", "test_monitor"}});
  tl::test::BackgroundOptions o;
  o.args = wrapper;
  o.args.push_back(tl::test::kAgentUnderTest);
  o.args.push_back("run");
  if (!wrapper.empty() && wrapper[0].find('/') == std::string::npos) o.args[0] = "/usr/bin/" + wrapper[0];
  o.env = {{"HOME", home.path().string()},
           {"PATH", "/usr/bin:/bin"},
           {"TESSARALOOM_TEST_API_URL", backend.base_url()},
           {"TESSARALOOM_TEST_ICE_ADDRESSES", "127.0.0.1"}};
  for (const char* name : {"ALSA_CONFIG_PATH", "XDG_RUNTIME_DIR"})
    if (const char* v = std::getenv(name)) o.env.push_back({name, v});
  tl::test::BackgroundProcess run(o);
  const fs::path log = home.path() / ".tessaraloom" / "logs" / "agent.log";
  if (!run.wait_output("Agent started successfully", 60s * slow) ||
      !backend.wait_engine(
          [](const tl::test::EngineEvents& all) { return !tl::test::engine_events_of(all, "connect").empty(); },
          60s * slow)) {
    std::fprintf(stderr, "the agent did not start: %s\n", run.err().c_str());
    return 1;
  }
  // A wrapper that runs the agent in its own process (valgrind does).
  const pid_t pid = run.pid();

  long first = -1;
  for (int i = 1; i <= events; ++i) {
    char started[32];
    std::snprintf(started, sizeof started, "2026-12-16T10:%02d:%02d.000Z", i / 60, i % 60);
    json event = {{"eventId", "e" + std::to_string(i)}, {"sourceAVChannelId", "ch-1"}, {"startedAt", started}};
    const std::size_t before = sfu.mark();
    backend.engine_command({{"cmd", "emit"}, {"event", "eventDidStart"}, {"args", json::array({event})}});
    // The published track reaching the SFU (under a profiler the audio itself
    // may come late or never).
    auto audio = sfu.wait_for(
        [](const json& e) { return e.value("event", "") == "track" && e.value("pc", "") == "publisher"; },
        120s * slow, before);
    const std::size_t heard = sfu.mark();
    backend.engine_command({{"cmd", "emit"}, {"event", "eventDidEnd"}, {"args", json::array({event})}});
    auto left = sfu.wait_event("ws_closed", 60s * slow, heard);
    if (audio.is_null() || left.is_null()) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      std::fprintf(stderr, "event %d: %s\n%s\n", i, audio.is_null() ? "no track" : "the room was not left",
                   text.c_str());
      return 1;
    }
    // The closed room's last tasks end just after the leave.
    std::this_thread::sleep_for(500ms * slow);
    const long anon = status_kib(pid, "RssAnon");
    if (i == 1) first = anon;
    std::printf("event %3d: RssAnon %ld kB\n", i, anon);
    std::fflush(stdout);
    // Time to look at the quiet agent from outside (a debugger's mallinfo2).
    if (const char* pause = std::getenv("TL_HEAP_PAUSE")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
  }
  const long last = status_kib(pid, "RssAnon");
  if (events > 1)
    std::printf("growth after the first event: %ld kB over %d events, %.1f kB per event\n", last - first, events - 1,
                double(last - first) / (events - 1));
  run.signal(SIGTERM);
  auto code = run.wait_exit(60s * slow);
  return code && *code == 0 ? 0 : 1;
}
