// What large Engine payloads cost the agent: `tessaraloom-agent-test run`
// signed in and connected to the fake Engine on loopback, which sends
// "agentDidDelete" events for another agent, each carrying an array of
// about 1 MB (the largest message the agent takes) of `0` or of `{}`. The
// agent's resident memory idle, after the first FEW events are handled,
// after MANY more, and a few seconds later (does it return?), with the peak
// seen meanwhile (sampled every 20 ms). One agent process per kind of array.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// The agent's largest incoming message, headers included.
constexpr std::size_t kMessageBytes = 1000000;

json route(std::string method, std::string path, json answer) {
  return {{"method", std::move(method)}, {"path", std::move(path)}, {"responses", json::array({std::move(answer)})}};
}

double mb(long kib) { return kib / 1024.0; }

std::size_t count_in_file(const fs::path& p, const std::string& text) {
  std::ifstream in(p);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::size_t n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

// Samples the agent's resident memory until destroyed.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), tl::bench::proc_kib(pid_, "status", "VmRSS"));
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~PeakRss() {
    stop_ = true;
    thread_.join();
  }
  long take() { return peak_.exchange(0); }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

struct Reading {
  long rss, anon;
};

Reading read_memory(pid_t pid) {
  return {tl::bench::proc_kib(pid, "status", "VmRSS"), tl::bench::proc_kib(pid, "status", "RssAnon")};
}

int measure(const std::string& exe, const char* kind, const json& element, int few, int many) {
  json agent = {{"id", "agent-1"},
                {"tenant", {{"id", "t1"}, {"name", "T"}}},
                {"isAudioEnabled", true},
                {"avChannel", {{"id", "ch-1"}, {"name", "Main"}}}};
  tl::test::FakeBackend backend(json{{"routes", json::array({route("GET", "/agent", {{"json", agent}}),
                                                             route("GET", "/avs", {{"json", json::array()}})})}},
                                std::nullopt, tl::test::EngineOptions{});
  tl::test::TempDir home("tl-bench");
  auto started = tl::bench::start_signed_in_run(exe, home.path(), backend.base_url());
  tl::test::BackgroundProcess& run = *started;
  const fs::path log = home.path() / ".tessaraloom" / "logs" / "agent.log";
  if (!tl::test::wait_file_text(log, "Agent started successfully", 30s) ||
      !backend.wait_engine([](const auto& all) { return !tl::test::engine_events_of(all, "connect").empty(); }, 30s)) {
    std::fprintf(stderr, "agent did not start and connect: %s\n", run.err().c_str());
    return 1;
  }
  // Whatever the link's opening asked for has settled.
  std::this_thread::sleep_for(3s);
  const Reading idle = read_memory(run.pid());

  // The array as large as the message allows.
  const std::string head = "42[\"agentDidDelete\",{\"id\":\"other\"},[";
  const std::string one = element.dump();
  const std::size_t count = (kMessageBytes - head.size() - 2) / (one.size() + 1);
  json junk = json::array();
  for (std::size_t i = 0; i < count; ++i) junk.push_back(element);
  const json args = json::array({{{"id", "other"}}, std::move(junk)});

  PeakRss peak(run.pid());
  const std::string handled = "Ignored agentDidDelete for another agent";
  auto send = [&](int n, std::size_t total) {
    backend.engine_command({{"cmd", "emit"}, {"event", "agentDidDelete"}, {"args", args}, {"times", n}});
    const auto until = Clock::now() + 180s;
    while (count_in_file(log, handled) < total && Clock::now() < until) std::this_thread::sleep_for(100ms);
    return count_in_file(log, handled) >= total;
  };
  (void)peak.take();
  const bool few_done = send(few, few);
  const Reading after_few = read_memory(run.pid());
  const long peak_few = peak.take();
  const bool many_done = send(many, few + many);
  const Reading after_many = read_memory(run.pid());
  const long peak_many = peak.take();
  std::this_thread::sleep_for(5s);
  const Reading later = read_memory(run.pid());

  std::printf("arrays of %s (%zu elements, %zu-byte messages), load %.1f:\n", kind, count,
              head.size() + count * (one.size() + 1) + 1, tl::bench::load_average());
  std::printf("  idle                      RSS %6.1f MB (anonymous %6.1f MB)\n", mb(idle.rss), mb(idle.anon));
  std::printf("  after %3d handled%s       RSS %6.1f MB (anonymous %6.1f MB), peak %6.1f MB\n", few,
              few_done ? "" : " (NOT ALL)", mb(after_few.rss), mb(after_few.anon), mb(peak_few));
  std::printf("  after %3d more handled%s  RSS %6.1f MB (anonymous %6.1f MB), peak %6.1f MB\n", many,
              many_done ? "" : " (NOT ALL)", mb(after_many.rss), mb(after_many.anon), mb(peak_many));
  std::printf("  5 s later                 RSS %6.1f MB (anonymous %6.1f MB); %+.1f MB against idle\n", mb(later.rss),
              mb(later.anon), mb(later.rss - idle.rss));
  std::ifstream saved(home.path() / ".tessaraloom" / "config.json");
  const json config = json::parse(saved, nullptr, false);
  const bool signed_in = !config.is_discarded() && config["agent_state"].value("is_session_valid", false);
  std::printf("  still signed in: %s\n", signed_in ? "yes" : "NO");

  run.signal(SIGTERM);
  auto code = run.wait_exit(30s);
  return few_done && many_done && code && *code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int few = argc > 1 ? std::atoi(argv[1]) : 5;
  const int many = argc > 2 ? std::atoi(argv[2]) : 40;
  const std::string exe = argc > 3 ? argv[3] : std::string(TL_BINARY_DIR) + "/bin/tessaraloom-agent-test";
  int failed = 0;
  failed += measure(exe, "0", json(0), few, many);
  failed += measure(exe, "{}", json::object(), few, many);
  return failed == 0 ? 0 : 1;
}
