#include "core/auth/user_agent.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/http/http_client.hpp"

extern char** environ;

namespace tl::core {
namespace {

// uname runs by absolute path: the CLI may run as root, and a search path
// could be steered to another program.
constexpr const char* kUnamePath = "/usr/bin/uname";

}  // namespace

std::string_view platform_name() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::string system_description() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "unknown";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char arg0[] = "uname";
  char arg1[] = "-a";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kUnamePath, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return "unknown";
  }
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (utf8_lossy(out) != out) return "unknown";
  out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
  return out;
}

std::string user_agent() {
  return "TessaraloomAgent/" + std::string(kAgentVersion) + " (" + std::string(platform_name()) + "; " +
         system_description() + ")";
}

}  // namespace tl::core
