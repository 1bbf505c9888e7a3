// Streaming cost benchmark: the agent streaming an event (PulseAudio fixture
// tone through PortAudio, Opus to the test SFU) against its two references,
// measured in the same run and interleaved: capture alone (`arecord` on the
// same source) and the Opus publisher alone (`rtc_publish_bench load`). Prints
// each CPU figure, the agent's threads, its memory, and the ratio
// agent / (capture + publisher). With `perf` on the machine it adds a profile
// of one more streaming window by thread and library.
// Usage: streaming_cost_bench [SECONDS] [ROUNDS] [AGENT]   (30, 3, this build's test binary)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "road_rig.hpp"

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using namespace tl::bench;

namespace {

// Runs a command to its end; its CPU seconds (user + system) and its stdout.
struct Child {
  double cpu_s = -1;
  std::string out;
  int status = -1;
};

Child run_child(const std::vector<std::string>& args) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  Child c;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) c.out.append(buf, std::size_t(n));
  ::close(pipefd[0]);
  rusage ru{};
  ::wait4(pid, &c.status, 0, &ru);
  c.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return c;
}

bool has_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct AgentWindow {
  double cpu_pct = 0;
  double rss_mb = 0;
  std::map<std::string, double> threads;  // % of one core
};

AgentWindow measure_agent(pid_t pid, int seconds) {
  AgentWindow w;
  const auto threads0 = thread_cpu_seconds(pid);
  const double c0 = process_cpu_seconds(pid);
  const auto t0 = Steady::now();
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(1s);
    w.rss_mb = std::max(w.rss_mb, status_mb(pid, "VmRSS"));
  }
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  w.cpu_pct = 100.0 * (process_cpu_seconds(pid) - c0) / wall;
  for (const auto& [name, s] : thread_cpu_seconds(pid)) {
    const auto before = threads0.find(name);
    w.threads[name] = 100.0 * (s - (before == threads0.end() ? 0.0 : before->second)) / wall;
  }
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string exe = argc > 3 ? argv[3] : std::string(TL_BINARY_DIR) + "/bin/tessaraloom-agent-test";
  const std::string publisher = std::string(TL_BINARY_DIR) + "/bin/rtc_publish_bench";
  std::printf("streaming cost, %d rounds of %d s, agent %s, load average %.2f at start\n", rounds, seconds, exe.c_str(),
              load_average());

  RoadRig rig(double(rounds + 1) * seconds * 4 + 120);
  if (!rig.start(exe, "info")) return 1;
  const pid_t pid = rig.agent().pid();
  const std::regex publisher_cpu("CPU ([0-9.]+) %");

  std::vector<double> agent_pct, capture_pct, publisher_pct, ratios;
  double peak_rss = 0;
  for (int r = 0; r < rounds; ++r) {
    if (!rig.start_event(r + 1)) {
      std::fprintf(stderr, "round %d: no audio at the SFU\n", r + 1);
      return 1;
    }
    std::this_thread::sleep_for(2s);  // past the start-up work
    const double load_agent = load_average();
    const AgentWindow a = measure_agent(pid, seconds);
    peak_rss = std::max(peak_rss, status_mb(pid, "VmHWM"));
    if (!rig.end_event()) {
      std::fprintf(stderr, "round %d: the agent did not leave the room\n", r + 1);
      return 1;
    }

    const double load_capture = load_average();
    // The same source and the agent's format (48 kHz, one channel, 16 bits).
    const Child rec = run_child({"arecord", "-q", "-D", "test_monitor", "-f", "S16_LE", "-r", "48000", "-c", "1", "-t",
                                 "raw", "-d", std::to_string(seconds), "/dev/null"});
    const double capture = 100.0 * rec.cpu_s / seconds;

    const double load_publisher = load_average();
    const Child pub = run_child({publisher, "load", std::to_string(seconds)});
    std::smatch m;
    double published = -1;
    if (std::regex_search(pub.out, m, publisher_cpu)) published = std::stod(m[1]);

    std::printf("\nround %d\n", r + 1);
    std::printf("  agent streaming:  CPU %5.2f %% of one core, RSS %.1f MB   (load %.2f)\n", a.cpu_pct, a.rss_mb,
                load_agent);
    std::vector<std::pair<double, std::string>> top;
    for (const auto& [name, pct] : a.threads) top.push_back({pct, name});
    std::sort(top.rbegin(), top.rend());
    for (std::size_t i = 0; i < top.size() && i < 8 && top[i].first >= 0.1; ++i)
      std::printf("      thread %-18s %5.2f %%\n", top[i].second.c_str(), top[i].first);
    std::printf("  capture alone:    CPU %5.2f %% (arecord)   (load %.2f)\n", capture, load_capture);
    if (published < 0) {
      std::printf("  publisher alone:  no figure; its output:\n%s\n", pub.out.c_str());
    } else {
      std::printf("  publisher alone:  CPU %5.2f %% (rtc_publish_bench load)   (load %.2f)\n", published,
                  load_publisher);
      const double ratio = a.cpu_pct / (capture + published);
      std::printf("  ratio agent / (capture + publisher): %.2f\n", ratio);
      ratios.push_back(ratio);
      publisher_pct.push_back(published);
    }
    agent_pct.push_back(a.cpu_pct);
    capture_pct.push_back(capture);
  }

  std::printf(
      "\nmedians over %d rounds: agent %.2f %%, capture %.2f %%, publisher %.2f %%, ratio %.2f "
      "(target <= 1.25); agent peak RSS %.1f MB (target <= 64 MB); load average %.2f at the end\n",
      rounds, median(agent_pct), median(capture_pct), publisher_pct.empty() ? -1.0 : median(publisher_pct),
      ratios.empty() ? -1.0 : median(ratios), peak_rss, load_average());

  if (has_program("perf")) {
    // A separate window: the profiler's own cost stays out of the figures above.
    if (rig.start_event(rounds + 1)) {
      std::this_thread::sleep_for(2s);
      const std::string data = "/tmp/tl-streaming-cost-" + std::to_string(::getpid()) + ".perf";
      const Child rec = run_child({"perf", "record", "-q", "-F", "499", "-o", data, "-p", std::to_string(pid), "--",
                                   "sleep", std::to_string(std::min(seconds, 15))});
      const Child report =
          run_child({"perf", "report", "-q", "-i", data, "--stdio", "--sort", "pid,dso", "--percent-limit", "1"});
      std::printf("\nperf, %d s of streaming, share of the agent's samples by thread (id:name) and library:\n%s",
                  std::min(seconds, 15), report.out.c_str());
      std::filesystem::remove(data);
      rig.end_event();
    }
  }
  rig.stop_agent();
  return 0;
}
