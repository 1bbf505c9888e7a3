#pragma once
// Readings of a process from /proc for the benchmarks: CPU time (the whole
// process or per thread name), memory lines, the machine's load average.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tl::bench {

namespace fs = std::filesystem;

inline double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// utime + stime of a /proc stat file, in seconds; the name field may hold spaces.
inline double stat_cpu_seconds(const fs::path& stat, std::string* name = nullptr) {
  std::ifstream in(stat);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const auto open = all.find('('), close = all.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (name) *name = all.substr(open + 1, close - open - 1);
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

inline double process_cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds per thread name (threads of one name added up).
inline std::map<std::string, double> thread_cpu_seconds(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    const double s = stat_cpu_seconds(t.path() / "stat", &name);
    out[name] += s;
  }
  return out;
}

// A "Key:   N kB" line of /proc/PID/<file>, in kB; -1 without it.
inline long proc_kib(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// The same line of /proc/PID/status, in MB.
inline double status_mb(pid_t pid, const std::string& key) { return proc_kib(pid, "status", key) / 1024.0; }

}  // namespace tl::bench
