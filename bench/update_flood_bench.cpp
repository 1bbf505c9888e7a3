// A ParticipantUpdate flood while the agent streams: `tessaraloom-agent-test
// run` on the road benchmarks' rig streams the fixture's 440 Hz to the test
// SFU, then the SFU sends ParticipantUpdates listing PARTICIPANTS joined
// participants as fast as the socket takes them, for SECONDS. Reported: the
// gaps in the agent's audio at the SFU and how much of them the status (as
// the Engine heard it) still called streaming, the signalling reconnections,
// and the agent's RSS before, at its peak during, and after the flood.
// Usage: update_flood_bench [SECONDS] [PARTICIPANTS] [AGENT]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "road_rig.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;
using tl::bench::load_average;
using tl::bench::status_mb;

namespace {

std::int64_t wall_ms() { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); }

bool named(const json& e, const char* name) { return e.value("event", "") == name; }

// The agent's isStreaming over time, as its status reports reached the Engine.
struct StatusTimeline {
  std::vector<std::pair<std::int64_t, bool>> points;  // (Unix ms, isStreaming), in order

  explicit StatusTimeline(const tl::test::EngineEvents& all) {
    for (const auto& e : tl::test::engine_events_of(
             all, "emit", [](const json& e) { return e.value("event", "") == "clientAgentStatusDidUpdate"; })) {
      const json& args = e["args"];
      if (args.is_array() && !args.empty() && args[0].is_object())
        points.emplace_back(e.value("t", std::int64_t{0}), args[0].value("isStreaming", false));
    }
  }
  // Milliseconds of [from, to] during which the last report said streaming.
  std::int64_t streaming_within(std::int64_t from, std::int64_t to) const {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::int64_t start = std::max(from, points[i].first);
      const std::int64_t end = std::min(to, i + 1 < points.size() ? points[i + 1].first : to);
      if (points[i].second && end > start) total += end - start;
    }
    return total;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int participants = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const std::string exe = argc > 3 ? argv[3] : std::string(TL_BINARY_DIR) + "/bin/tessaraloom-agent-test";
  std::printf("update flood: %d s of updates listing %d participants; agent %s; load average %.1f\n", seconds,
              participants, exe.c_str(), load_average());

  tl::bench::RoadRig rig(seconds + 180.0);
  if (!rig.start(exe, "info")) return 1;
  const pid_t pid = rig.agent().pid();
  std::printf("agent pid %d\n", int(pid));
  std::fflush(stdout);
  if (!rig.start_event(1)) {
    std::fprintf(stderr, "no audio at the SFU within 30 s\n");
    return 1;
  }
  auto& sfu = rig.sfu();
  sfu.set({{"gap_ms", 200}});
  // Settled streaming before the reading the flood is measured against.
  std::this_thread::sleep_for(5s);
  const double rss_start = status_mb(pid, "VmRSS");
  const std::size_t mark = sfu.mark();
  const std::int64_t flood_start = wall_ms();
  sfu.command({{"cmd", "flood"}, {"participants", participants}, {"ms", seconds * 1000}});

  double rss_peak = rss_start;
  json ended;
  const auto limit = steady_clock::now() + seconds * 1s + 120s;
  while (ended.is_null() && steady_clock::now() < limit) {
    rss_peak = std::max(rss_peak, status_mb(pid, "VmRSS"));
    ended = sfu.wait_event("flood_ended", 100ms, mark);
  }
  if (ended.is_null()) {
    std::fprintf(stderr, "the flood did not end\n");
    return 1;
  }
  const std::int64_t flood_end = wall_ms();
  double rss_after_10 = 0;
  for (auto settle = steady_clock::now() + 10s; steady_clock::now() < settle;) {
    rss_peak = std::max(rss_peak, status_mb(pid, "VmRSS"));
    std::this_thread::sleep_for(100ms);
  }
  rss_after_10 = status_mb(pid, "VmRSS");
  const std::size_t before_silence = sfu.mark();
  sfu.command({{"cmd", "silence"}});
  const json silence = sfu.wait_event("silence", 10s, before_silence);
  std::this_thread::sleep_for(20s);
  const double rss_after_30 = status_mb(pid, "VmRSS");
  const std::int64_t now = wall_ms();

  const StatusTimeline status(rig.backend().engine_events());
  std::int64_t gap_total = 0, gap_longest = 0, gap_streaming = 0;
  std::size_t gaps = 0;
  auto add_gap = [&](std::int64_t from, std::int64_t to) {
    ++gaps;
    gap_total += to - from;
    gap_longest = std::max(gap_longest, to - from);
    gap_streaming += status.streaming_within(from, to);
  };
  for (const auto& g : sfu.seen([](const json& e) { return named(e, "audio_gap"); }, mark)) {
    const std::int64_t at = g.value("at", std::int64_t{0});
    const std::int64_t ms = g.value("ms", std::int64_t{0});
    std::printf("  gap of %lld ms from %.2f s after the flood began\n", static_cast<long long>(ms),
                (at - ms - flood_start) / 1000.0);
    add_gap(at - ms, at);
  }
  // Silent when the flood's settling ended: a gap that has not closed yet.
  if (!silence.is_null() && silence["ms"].is_number() && silence["ms"].get<std::int64_t>() >= 200) {
    const std::int64_t asked = now - 20000;
    add_gap(asked - silence["ms"].get<std::int64_t>(), asked);
  }
  const auto joins = sfu.seen([](const json& e) { return named(e, "joined"); }, mark).size();
  const auto closes = sfu.seen([](const json& e) { return named(e, "ws_closed"); }, mark).size();

  std::printf("flood: %lld updates of %lld bytes in %.1f s, over %lld signalling session(s)\n",
              ended.value("count", 0LL), ended.value("bytes", 0LL), (flood_end - flood_start) / 1000.0,
              ended.value("sessions", 0LL));
  std::printf("signalling: %zu connection(s) ended, %zu new join(s)\n", closes, joins);
  std::printf(
      "audio at the SFU: %zu gap(s) of 200 ms or more, %.1f s in all, longest %.1f s; "
      "%.1f s of it while the status said streaming\n",
      gaps, gap_total / 1000.0, gap_longest / 1000.0, gap_streaming / 1000.0);
  std::printf("agent RSS: %.1f MB before, %.1f MB peak, %.1f MB 10 s after, %.1f MB 30 s after the flood\n", rss_start,
              rss_peak, rss_after_10, rss_after_30);
  std::printf(
      "targets: no gap while the status says streaming; RSS 30 s after within 10 MB of the start; "
      "load average %.1f at the end\n",
      load_average());
  rig.stop_agent();
  return 0;
}
