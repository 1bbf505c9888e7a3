// Memory kept per event: `tessaraloom-agent-test run` on the road benchmarks'
// rig, then EVENTS events in a row, each one joining the test SFU,
// publishing the PulseAudio fixture's microphone until the SFU hears it and
// leaving again. After each event, through gdb (bench/heap_reading.py): the
// agent's heap in use after malloc_trim (from a probe preloaded into the
// agent) and how much of it is free chunks held in glibc's per-thread caches;
// its anonymous resident memory and its thread count. At the end, the heap's
// growth per event from the 10th event on (the first ones warm caches up:
// GStreamer's plugins, the DTLS certificate, the allocator's arenas), with
// and without those caches.
// TL_HEAP_PAUSE=SECONDS pauses after each event, to look at the quiet agent.
// TL_HEAP_TRACK=DIR also preloads bench/alloc_tracker.cpp, which records
// every allocation from the 10th event on; after the 20th and the last event
// it writes the live ones by call stack to DIR/first and DIR/last, which
// bench/alloc_growth.py compares. GLIBC_TUNABLES and G_SLICE pass on to the
// agent: GLIBC_TUNABLES=glibc.malloc.tcache_count=0 turns those caches off.
// Usage: event_heap_bench EVENTS [AGENT]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "road_rig.hpp"

using namespace std::chrono_literals;

namespace {

constexpr int kSettled = 10;
constexpr int kFirstDump = 20;

struct HeapReading {
  long in_use_kib = -1;
  long cached_kib = -1;  // -1 without libc's debug symbols
  long kept_kib() const { return cached_kib < 0 ? in_use_kib : in_use_kib - cached_kib; }
};

HeapReading read_heap(pid_t pid) {
  const std::string command = "gdb -nx -p " + std::to_string(pid) +
                              " -batch -x " TL_SOURCE_DIR
                              "/bench/heap_reading.py 2>/dev/null | sed -n 's/^tl-heap //p'";
  HeapReading r;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return r;
  long in_use = -1, cached = -1;
  if (std::fscanf(out, "%ld %ld", &in_use, &cached) == 2 && in_use >= 0) {
    r.in_use_kib = in_use / 1024;
    r.cached_kib = cached < 0 ? -1 : cached / 1024;
  }
  ::pclose(out);
  return r;
}

// Calls the tracker's `call` in the agent through gdb.
bool tracker_call(pid_t pid, const std::string& call) {
  const std::string command =
      "gdb -nx -p " + std::to_string(pid) + " -batch -ex 'print " + call + "' 2>/dev/null | grep -q '^\\$1 = 0$'";
  return std::system(command.c_str()) == 0;
}

// Least-squares slope over (event, kB) points: one event's reading swings by
// up to 150 kB (buffers of the moment), so two endpoints alone say little.
double slope(const std::vector<std::pair<int, long>>& points) {
  double mx = 0, my = 0;
  for (const auto& [x, y] : points) mx += x, my += double(y);
  mx /= double(points.size());
  my /= double(points.size());
  double sxy = 0, sxx = 0;
  for (const auto& [x, y] : points) sxy += (x - mx) * (double(y) - my), sxx += (x - mx) * (x - mx);
  return sxx > 0 ? sxy / sxx : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 100;
  const std::string agent = argc > 2 ? argv[2] : std::string(TL_BINARY_DIR) + "/bin/tessaraloom-agent-test";
  const char* track_dir = std::getenv("TL_HEAP_TRACK");
  std::string preload = TL_HEAP_PROBE;
  if (track_dir) preload = std::string(TL_ALLOC_TRACKER) + ":" + preload;
  std::vector<std::pair<std::string, std::string>> env = {{"LD_PRELOAD", preload}};
  for (const char* name : {"GLIBC_TUNABLES", "G_SLICE"})
    if (const char* value = std::getenv(name)) env.push_back({name, value});
  tl::bench::RoadRig rig(3600);
  if (!rig.start(agent, "info", env)) return 1;
  const pid_t pid = rig.agent().pid();
  std::printf("agent pid %d, load average %.1f\n", int(pid), tl::bench::load_average());
  HeapReading settled, last;
  std::vector<std::pair<int, long>> in_use, kept;
  for (int i = 1; i <= events; ++i) {
    if (!rig.start_event(i) || !rig.end_event()) {
      std::fprintf(stderr, "event %d did not go through\n", i);
      return 1;
    }
    // The closed room's last tasks end just after the leave.
    std::this_thread::sleep_for(500ms);
    last = read_heap(pid);
    if (last.in_use_kib < 0) {
      std::fprintf(stderr, "gdb could not read the agent's heap (is gdb installed, may it attach?)\n");
      return 1;
    }
    if (i == kSettled) settled = last;
    if (i >= kSettled) {
      in_use.push_back({i, last.in_use_kib});
      kept.push_back({i, last.kept_kib()});
    }
    std::string cached =
        last.cached_kib < 0 ? "" : " (" + std::to_string(last.cached_kib) + " kB of it free in the threads' caches)";
    std::printf("event %3d: heap in use %ld kB%s, RssAnon %ld kB, threads %ld\n", i, last.in_use_kib, cached.c_str(),
                tl::bench::proc_kib(pid, "status", "RssAnon"), tl::bench::proc_kib(pid, "status", "Threads"));
    std::fflush(stdout);
    if (track_dir) {
      const std::string dir(track_dir);
      bool ok = true;
      if (i == kSettled) ok = tracker_call(pid, "((int (*)(void))tl_track_start)()");
      if (i == kFirstDump || (i == events && i > kFirstDump))
        ok = tracker_call(
            pid, "((int (*)(const char*))tl_track_dump)(\"" + dir + (i == kFirstDump ? "/first" : "/last") + "\")");
      if (!ok) std::fprintf(stderr, "the allocation tracker did not answer after event %d\n", i);
    }
    if (const char* pause = std::getenv("TL_HEAP_PAUSE"))
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
  }
  if (events > kSettled) {
    std::printf("heap growth from event %d to %d: %ld kB, %.2f kB per event\n", kSettled, events,
                last.in_use_kib - settled.in_use_kib,
                double(last.in_use_kib - settled.in_use_kib) / (events - kSettled));
    if (last.cached_kib >= 0)
      std::printf("  without the threads' caches: %ld kB, %.2f kB per event\n", last.kept_kib() - settled.kept_kib(),
                  double(last.kept_kib() - settled.kept_kib()) / (events - kSettled));
    std::printf("heap growth per event from event %d on, least squares: %.2f kB\n", kSettled, slope(in_use));
    if (last.cached_kib >= 0)
      std::printf("  without the threads' caches: %.2f kB (target: at most 2 kB)\n", slope(kept));
    else
      std::printf("  (install libc6-dbg to tell the threads' caches apart; target: at most 2 kB)\n");
  }
  rig.stop_agent();
  return 0;
}
