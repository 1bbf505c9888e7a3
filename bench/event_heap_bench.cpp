// Memory kept per event: `tessaraloom-agent-test run` on the road benchmarks'
// rig, then EVENTS events in a row, each one joining the test SFU,
// publishing the PulseAudio fixture's microphone until the SFU hears it and
// leaving again. After each event, the agent's heap in use (after
// malloc_trim, read through gdb from a probe preloaded into the agent) and
// its anonymous resident memory; at the end, the heap's growth per event
// from the 10th event on (the first ones warm caches up: GStreamer's
// plugins, the DTLS certificate, the allocator's arenas).
// TL_HEAP_PAUSE=SECONDS pauses after each event, to look at the quiet agent.
// Usage: event_heap_bench EVENTS

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "road_rig.hpp"

using namespace std::chrono_literals;

namespace {

// The probe's answer in kB, -1 when gdb gave none.
long heap_in_use_kib(pid_t pid) {
  const std::string command =
      "gdb -nx -p " + std::to_string(pid) +
      " -batch -ex 'print ((long (*)(void))tl_heap_in_use)()' 2>/dev/null | sed -n 's/^\\$1 = //p'";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  long bytes = -1;
  if (std::fscanf(out, "%ld", &bytes) != 1) bytes = -1;
  ::pclose(out);
  return bytes < 0 ? -1 : bytes / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 100;
  constexpr int kSettled = 10;
  tl::bench::RoadRig rig(3600);
  if (!rig.start(std::string(TL_BINARY_DIR) + "/bin/tessaraloom-agent-test", "info", {{"LD_PRELOAD", TL_HEAP_PROBE}}))
    return 1;
  const pid_t pid = rig.agent().pid();
  std::printf("agent pid %d, load average %.1f\n", int(pid), tl::bench::load_average());
  long settled = -1, last = -1;
  for (int i = 1; i <= events; ++i) {
    if (!rig.start_event(i) || !rig.end_event()) {
      std::fprintf(stderr, "event %d did not go through\n", i);
      return 1;
    }
    // The closed room's last tasks end just after the leave.
    std::this_thread::sleep_for(500ms);
    last = heap_in_use_kib(pid);
    if (last < 0) {
      std::fprintf(stderr, "gdb could not read the agent's heap (is gdb installed, may it attach?)\n");
      return 1;
    }
    if (i == kSettled) settled = last;
    std::printf("event %3d: heap in use %ld kB, RssAnon %ld kB\n", i, last,
                tl::bench::proc_kib(pid, "status", "RssAnon"));
    std::fflush(stdout);
    if (const char* pause = std::getenv("TL_HEAP_PAUSE"))
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
  }
  if (events > kSettled)
    std::printf("heap growth from event %d to %d: %ld kB, %.2f kB per event (target: at most 2 kB)\n", kSettled, events,
                last - settled, double(last - settled) / (events - kSettled));
  rig.stop_agent();
  return 0;
}
