// Memory kept per event: `tessaraloom-agent-test run` on the road benchmarks'
// rig, then EVENTS events in a row, each one joining the test SFU,
// publishing the PulseAudio fixture's microphone until the SFU hears it and
// leaving again. The agent's anonymous resident memory after each event.
// TL_HEAP_PAUSE=SECONDS pauses after each event, to read the quiet agent's
// live heap from outside: gdb -p PID -batch -ex 'print mallinfo2().uordblks'.
// Usage: event_heap_bench EVENTS

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "road_rig.hpp"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 50;
  tl::bench::RoadRig rig(3600);
  if (!rig.start(std::string(TL_BINARY_DIR) + "/bin/tessaraloom-agent-test", "info")) return 1;
  const pid_t pid = rig.agent().pid();
  std::printf("agent pid %d, load average %.1f\n", int(pid), tl::bench::load_average());
  long first = -1, last = -1;
  for (int i = 1; i <= events; ++i) {
    if (!rig.start_event(i) || !rig.end_event()) {
      std::fprintf(stderr, "event %d did not go through\n", i);
      return 1;
    }
    // The closed room's last tasks end just after the leave.
    std::this_thread::sleep_for(500ms);
    last = tl::bench::proc_kib(pid, "status", "RssAnon");
    if (i == 1) first = last;
    std::printf("event %3d: RssAnon %ld kB\n", i, last);
    std::fflush(stdout);
    if (const char* pause = std::getenv("TL_HEAP_PAUSE"))
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
  }
  if (events > 1)
    std::printf("growth after the first event: %ld kB over %d events, %.1f kB per event\n", last - first, events - 1,
                double(last - first) / (events - 1));
  rig.stop_agent();
  return 0;
}
