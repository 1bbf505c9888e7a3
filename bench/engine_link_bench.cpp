// The Engine link on loopback, measured at the fake Engine:
//  - report cadence: the intervals between level reports while audio is
//    streamed, over SECONDS (mean interval; mean, p99 and largest deviation
//    from the 250 ms period);
//  - Engine event to StartStream: from the Engine sending "eventDidStart" to
//    the StartStream command for the LiveKit manager, with the stream token
//    answered at once (p50, p99 and largest over RUNS).
// Engine times are its Unix milliseconds, so latencies carry up to 1 ms of
// rounding.
//
//   engine_link_bench SECONDS RUNS

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/engine_link_rig.hpp"
#include "daemon/engine_report.hpp"

using nlohmann::json;
using namespace std::chrono;
using tl::audio::LiveKitCommand;
using tl::daemon::testing::EngineLinkRig;

namespace {

json routes() {
  json token = {{"accessToken", "lk-token"}, {"livekitUrl", "wss://lk.example"}};
  return {{"routes", json::array({{{"method", "POST"},
                                   {"path", "/agent/session-token"},
                                   {"responses", json::array({{{"json", token}}})}}})}};
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? NAN : sum / static_cast<double>(v.size());
}

double unix_ms_now() { return duration<double, std::milli>(system_clock::now().time_since_epoch()).count(); }

void print_cadence(const char* where, const std::vector<double>& at, int seconds) {
  std::vector<double> intervals, deviations;
  for (std::size_t i = 1; i < at.size(); ++i) {
    intervals.push_back(at[i] - at[i - 1]);
    deviations.push_back(std::abs(intervals.back() - 250.0));
  }
  std::printf(
      "report cadence over %d s, %s: %zu level reports, mean interval %.2f ms; |deviation from 250 ms| "
      "mean %.2f ms, p99 %.2f ms, max %.2f ms\n",
      seconds, where, at.size(), mean(intervals), mean(deviations), percentile(deviations, 0.99),
      deviations.empty() ? NAN : *std::max_element(deviations.begin(), deviations.end()));
}

void report_cadence(EngineLinkRig& rig, int seconds) {
  rig.set_status([](tl::audio::LiveKitStatus& s) {
    s.connected = true;
    s.streaming_audio = true;
    s.room_name = "room-1";
  });
  // The times the agent queued each level report, to tell its own timing
  // from the link's and the Engine's.
  auto queued = std::make_shared<std::vector<double>>();
  auto mutex = std::make_shared<std::mutex>();
  tl::daemon::EngineEmitter emit = [queued, mutex, inner = tl::daemon::make_engine_emitter(rig.transport())](
                                       const std::string& name, json payload) {
    if (name == "clientAgentAudioLevelDidUpdate") {
      std::lock_guard lock(*mutex);
      queued->push_back(unix_ms_now());
    }
    inner(name, std::move(payload));
  };
  auto task =
      tl::async::spawn(rig.runtime().executor(),
                       tl::daemon::run_engine_report(rig.link()->controller, rig.link()->live, emit), "engine report");
  std::this_thread::sleep_for(seconds * 1s);
  task.abort();
  (void)rig.runtime().block_on(task.join());
  {
    std::lock_guard lock(*mutex);
    print_cadence("queued by the agent", *queued, seconds);
  }

  std::vector<double> at;
  for (const auto& e : tl::test::engine_events_of(rig.engine().engine_events(), "emit", [](const json& e) {
         return e["event"] == "clientAgentAudioLevelDidUpdate";
       }))
    at.push_back(e["t"].get<double>());
  print_cadence("at the Engine", at, seconds);
}

// The next command of the given kind; the "open" handling's ResumeAudio and
// anything else in between is skipped.
template <class Kind>
bool wait_for(EngineLinkRig& rig) {
  for (;;) {
    auto c = rig.next_command(10s);
    if (!c) return false;
    if (std::holds_alternative<Kind>(c->value)) return true;
  }
}

void event_latency(EngineLinkRig& rig, int runs) {
  std::vector<double> latencies;
  for (int i = 0; i < runs; ++i) {
    std::string id = "bench-" + std::to_string(i);
    json event = {{"eventId", id}, {"sourceAVChannelId", "ch-1"}};
    std::thread sender([&] {
      rig.engine().engine_command({{"cmd", "emit"}, {"event", "eventDidStart"}, {"args", json::array({event})}});
    });
    bool started = wait_for<LiveKitCommand::StartStream>(rig);
    double received = unix_ms_now();
    sender.join();
    if (!started) {
      std::fprintf(stderr, "run %d: no StartStream\n", i);
      continue;
    }
    for (const auto& p : tl::test::engine_events_of(rig.engine().engine_events(), "packet", [&](const json& p) {
           return p["dir"] == "out" && p["data"].is_string() &&
                  p["data"].get<std::string>().find("\"" + id + "\"") != std::string::npos;
         }))
      latencies.push_back(received - p["t"].get<double>());
    rig.engine().engine_command({{"cmd", "emit"}, {"event", "eventDidEnd"}, {"args", json::array({event})}});
    if (!wait_for<LiveKitCommand::EndStream>(rig)) std::fprintf(stderr, "run %d: no EndStream\n", i);
  }
  std::printf("Engine event -> StartStream over %zu runs: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", latencies.size(),
              percentile(latencies, 0.5), percentile(latencies, 0.99),
              latencies.empty() ? NAN : *std::max_element(latencies.begin(), latencies.end()));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  {
    EngineLinkRig rig(routes());
    if (!rig.connect()) {
      std::fprintf(stderr, "the link did not open\n");
      return 1;
    }
    event_latency(rig, runs);
  }
  {
    EngineLinkRig rig(routes());
    if (!rig.connect()) {
      std::fprintf(stderr, "the link did not open\n");
      return 1;
    }
    report_cadence(rig, seconds);
  }
  return 0;
}
