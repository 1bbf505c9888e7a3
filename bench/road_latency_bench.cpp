// Road latency benchmark: `tessaraloom-agent-test run` signed in against the
// fake backend and Engine, the test SFU and the PulseAudio fixture (440 Hz
// played into the null sink, captured from its monitor). N events back to
// back, the first sent the moment the Engine link is up; per event the time
// from the agent's receipt of "eventDidStart" to the SFU's first decoded
// audible block, broken down by the steps the agent's log shows.
// Usage: road_latency_bench N [AGENT]   (AGENT defaults to this build's test binary)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "road_rig.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;
using tl::bench::load_average;

namespace {

std::int64_t wall_ms(Wall::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// "[2026-12-16T13:04:05.007Z LEVEL target] text" -> milliseconds since 1970.
std::optional<std::int64_t> record_ms(const std::string& line) {
  std::tm tm{};
  int ms = 0;
  if (line.size() < 25 || line[0] != '[') return std::nullopt;
  if (std::sscanf(line.c_str() + 1, "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::int64_t(timegm(&tm)) * 1000 + ms;
}

struct Record {
  std::int64_t ms;
  std::string line;
};

std::vector<Record> read_log(const fs::path& p) {
  std::vector<Record> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line))
    if (auto ms = record_ms(line)) out.push_back({*ms, line});
  return out;
}

// A step as the log shows it: the `nth` record (from 1) after the event's
// start whose text holds `text`.
struct Step {
  const char* label;
  const char* text;
  int nth = 1;
};

const Step kSteps[] = {
    {"stream token answered", "HTTP response status"},
    {"WebRTC runtime made", "LkRuntime::new()"},
    {"signalling connect starts", "connecting to ws"},
    {"JoinResponse", "received JoinResponse"},
    {"room connected", "LiveKit status: connected=true"},
    {"capture configured", "Audio pipeline starting"},
    {"track published (AddTrack answered)", "local track published"},
    {"publisher offer", "sending publisher offer"},
    {"publisher answer", "received publisher answer"},
    {"publisher connected", "connection change, Connected Publisher"},
    {"first frame taken by the pump", "streaming_audio=true"},
};

struct EventRun {
  std::int64_t start_ms = 0;  // the agent's first record about eventDidStart
  std::int64_t audio_ms = 0;  // the SFU's first audible block
  std::vector<std::optional<std::int64_t>> steps;
};

void summary(const char* label, std::vector<double> values) {
  if (values.empty()) {
    std::printf("  %-36s      -\n", label);
    return;
  }
  std::sort(values.begin(), values.end());
  const double median =
      values.size() % 2 ? values[values.size() / 2] : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
  std::printf("  %-36s %7.0f (%.0f-%.0f) over %zu\n", label, median, values.front(), values.back(), values.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string exe = argc > 2 ? argv[2] : std::string(TL_BINARY_DIR) + "/bin/tessaraloom-agent-test";
  std::printf("road latency, %d events, agent %s, load average %.2f at start\n", events, exe.c_str(), load_average());

  tl::bench::RoadRig rig(60.0 * events + 60.0);
  const auto run_started = Wall::now();
  // The steps below are debug records; GStreamer's own stay out.
  if (!rig.start(exe, "debug,libwebrtc=off")) return 1;
  std::printf("Engine link up %lld ms after run started\n",
              static_cast<long long>(wall_ms(Wall::now()) - wall_ms(run_started)));

  std::vector<EventRun> runs;
  for (int i = 0; i < events; ++i) {
    // Every event after the first finds the agent up for at least 5 s.
    if (i > 0) {
      const auto earliest = run_started + 5s;
      if (Wall::now() < earliest) std::this_thread::sleep_until(earliest);
      std::this_thread::sleep_for(1s);
    }
    if (!rig.start_event(i + 1)) {
      std::fprintf(stderr, "event %d: no audio at the SFU within 30 s\n", i + 1);
      return 1;
    }
    EventRun r;
    r.audio_ms = wall_ms(Wall::now());
    runs.push_back(r);
    if (!rig.end_event()) {
      std::fprintf(stderr, "event %d: the agent did not leave the room\n", i + 1);
      return 1;
    }
  }
  rig.stop_agent();

  // The log after the fact: event i's records lie between its start and the
  // next event's start.
  const auto records = read_log(rig.log());
  std::vector<std::size_t> starts;
  for (std::size_t k = 0; k < records.size(); ++k)
    if (records[k].line.find("handle_payload_event called: event='eventDidStart'") != std::string::npos)
      starts.push_back(k);
  if (starts.size() != runs.size()) {
    std::fprintf(stderr, "found %zu event starts in the log, expected %zu\n", starts.size(), runs.size());
    return 1;
  }
  for (std::size_t e = 0; e < runs.size(); ++e) {
    const std::size_t from = starts[e];
    const std::size_t to = e + 1 < starts.size() ? starts[e + 1] : records.size();
    // The microphone preference is resolved as the event arrives, a record
    // or two before the event's own line.
    runs[e].start_ms = records[from].ms;
    for (std::size_t k = from; k > 0 && k + 3 > from; --k)
      if (records[k - 1].line.find("audio preference") != std::string::npos ||
          records[k - 1].line.find("selected device") != std::string::npos)
        runs[e].start_ms = records[k - 1].ms;
    for (const Step& step : kSteps) {
      std::optional<std::int64_t> at;
      int seen = 0;
      for (std::size_t k = from; k < to && !at; ++k)
        if (records[k].line.find(step.text) != std::string::npos && ++seen == step.nth) at = records[k].ms;
      runs[e].steps.push_back(at ? std::optional<std::int64_t>(*at - runs[e].start_ms) : std::nullopt);
    }
  }

  std::printf("\nper event, ms since eventDidStart reached the agent:\n");
  for (std::size_t e = 0; e < runs.size(); ++e) {
    std::printf("event %2zu:", e + 1);
    for (const auto& s : runs[e].steps) s ? std::printf(" %5lld", static_cast<long long>(*s)) : std::printf("     -");
    std::printf(" | first audio %5lld\n", static_cast<long long>(runs[e].audio_ms - runs[e].start_ms));
  }
  std::printf("columns:");
  for (const Step& s : kSteps) std::printf(" [%s]", s.label);
  std::printf("\n\nmedian (min-max), ms since eventDidStart; events after the first:\n");
  for (std::size_t k = 0; k < std::size(kSteps); ++k) {
    std::vector<double> v;
    for (std::size_t e = 1; e < runs.size(); ++e)
      if (runs[e].steps[k]) v.push_back(double(*runs[e].steps[k]));
    summary(kSteps[k].label, v);
  }
  std::vector<double> later;
  for (std::size_t e = 1; e < runs.size(); ++e) later.push_back(double(runs[e].audio_ms - runs[e].start_ms));
  summary("first audible frame at the SFU", later);
  std::printf("first event (sent as the Engine link came up): first audible frame at the SFU %lld ms\n",
              static_cast<long long>(runs[0].audio_ms - runs[0].start_ms));
  std::printf("targets: <= 350 ms median after the first, <= 1000 ms for the first; load average %.2f at the end\n",
              load_average());
  return 0;
}
