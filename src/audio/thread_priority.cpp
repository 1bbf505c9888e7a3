#include "audio/thread_priority.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace tl::audio {

namespace {

std::string os_error(int code) { return fmt::format("OS error {} ({})", code, std::strerror(code)); }

void report(const std::string& reason) {
  std::string line = "Failed to set real-time priority: " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void request_max_priority(const ThreadPriorityCalls& calls) {
  pthread_t self = pthread_self();
  int policy = 0;
  sched_param param{};
  if (int rc = calls.get_sched_param(self, &policy, &param); rc != 0) return report(os_error(rc));
  if (policy != SCHED_OTHER && policy != SCHED_RR && policy != SCHED_FIFO)
    return report(fmt::format("unsupported scheduling policy {}", policy));
  errno = 0;
  int max = calls.priority_max(policy);
  if (max == -1) return report(os_error(errno != 0 ? errno : EINVAL));
  param.sched_priority = max;
  if (int rc = calls.set_sched_param(self, policy, &param); rc != 0) return report(os_error(rc));
}

}  // namespace tl::audio
