// Daemon benchmark: `tessaraloom-agent-test run` signed in and connected to
// the fake Engine on loopback. Status socket round trip (connect, read the
// frame) over RUNS, then the idle agent's resident memory and CPU over
// SECONDS, read from /proc.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.hpp"
#include "signed_in_run.hpp"
#include "support/agent_home.hpp"
#include "support/background_process.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

json route(std::string method, std::string path, json responses) {
  return {{"method", std::move(method)}, {"path", std::move(path)}, {"responses", std::move(responses)}};
}

long rss_kib(pid_t pid) { return tl::bench::proc_kib(pid, "status", "VmRSS"); }
using tl::bench::proc_kib;

bool file_has(const fs::path& p, const std::string& text) {
  std::ifstream in(p);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return all.find(text) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::string exe = argc > 3 ? argv[3] : std::string(TL_BINARY_DIR) + "/bin/tessaraloom-agent-test";

  json agent = {{"id", "agent-1"},
                {"tenant", {{"id", "t1"}, {"name", "T"}}},
                {"isAudioEnabled", true},
                {"avChannel", {{"id", "ch-1"}, {"name", "Main"}}}};
  tl::test::FakeBackend backend(
      json{{"routes", json::array({route("GET", "/agent", nlohmann::json::array({nlohmann::json{{"json", agent}}})),
                                   route("GET", "/avs", json::array({json{{"json", json::array()}}}))})}},
      std::nullopt, tl::test::EngineOptions{});
  tl::test::TempDir home("tl-bench");
  const fs::path dir = home.path() / ".tessaraloom";
  auto started = tl::bench::start_signed_in_run(exe, home.path(), backend.base_url());
  tl::test::BackgroundProcess& run = *started;
  const fs::path socket = dir / "tessaraloom-agent-status.sock";
  const fs::path log = dir / "logs" / "agent.log";
  if (!tl::test::wait_file_text(log, "Agent started successfully", 30s)) {
    std::fprintf(stderr, "agent did not start: %s\n", run.err().c_str());
    return 1;
  }
  const auto connected_until = Clock::now() + 30s;
  bool connected = false;
  while (!connected && Clock::now() < connected_until) {
    connected = !tl::test::engine_events_of(backend.engine_events(), "connect").empty();
    if (!connected) std::this_thread::sleep_for(50ms);
  }
  if (!connected) {
    std::fprintf(stderr, "agent did not connect to the Engine\n");
    return 1;
  }

  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (tl::test::read_status_frame(socket) == "<none>") ++failed;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("status round trip over %d: median %.3f ms, p99 %.3f ms, failures %d (target median <= 10 ms)\n", runs,
              ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], failed);

  std::this_thread::sleep_for(2s);  // settle after the burst
  const double cpu0 = tl::bench::process_cpu_seconds(run.pid());
  const auto t0 = Clock::now();
  long peak_rss = rss_kib(run.pid());
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(1s);
    peak_rss = std::max(peak_rss, rss_kib(run.pid()));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu_s = tl::bench::process_cpu_seconds(run.pid()) - cpu0;
  std::printf(
      "idle over %.0f s (signed in, Engine connected): RSS peak %.1f MB, CPU %.3f %% of a core "
      "(targets <= 15 MB, <= 0.1 %%)\n",
      elapsed, peak_rss / 1024.0, 100.0 * cpu_s / elapsed);
  // Most of the RSS is shared library text; what the agent itself holds is
  // the anonymous part, and its fair share of the shared part is the PSS.
  std::printf("at the end: RSS %.1f MB, of which anonymous %.1f MB, file-backed %.1f MB; PSS %.1f MB\n",
              rss_kib(run.pid()) / 1024.0, proc_kib(run.pid(), "status", "RssAnon") / 1024.0,
              proc_kib(run.pid(), "status", "RssFile") / 1024.0, proc_kib(run.pid(), "smaps_rollup", "Pss") / 1024.0);
  std::printf("still connected: %s\n", file_has(log, "Heartbeat failed") ? "heartbeat failures logged" : "yes");

  run.signal(SIGTERM);
  auto code = run.wait_exit(30s);
  return code && *code == 0 ? 0 : 1;
}
