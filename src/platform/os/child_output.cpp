#include "platform/os/child_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os/last_error.hpp"
#include "platform/os/path_check.hpp"
#include "platform/os/unique_fd.hpp"

extern char** environ;

namespace tl::os {
namespace {

struct Reaper {
  pid_t pid;
  bool reaped = false;
  // Kills and reaps on every early return, so the child never outlives us.
  ~Reaper() {
    if (reaped) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  }
};

}  // namespace

std::expected<ChildOutput, ChildError> run_child_output(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args, std::size_t keep,
                                                        std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  if (has_nul(program))
    return std::unexpected(ChildError{ChildStep::spawn, std::make_error_code(std::errc::invalid_argument)});

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(ChildError{ChildStep::spawn, last_error()});
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(ChildError{ChildStep::spawn, std::error_code(rc, std::generic_category())});
  Reaper reaper{pid};
  write_end.reset();

  // A process descriptor lets one poll wait for the exit and the output alike.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return std::unexpected(ChildError{ChildStep::wait, last_error()});

  ChildOutput out;
  bool eof = false, exited = false;
  while (!eof || !exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(ChildError{ChildStep::timed_out, {}});
    pollfd fds[2];
    nfds_t count = 0;
    int out_at = -1, exit_at = -1;
    if (!eof) {
      out_at = static_cast<int>(count);
      fds[count++] = {read_end.get(), POLLIN, 0};
    }
    if (!exited) {
      exit_at = static_cast<int>(count);
      fds[count++] = {pidfd.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ChildError{ChildStep::wait, last_error()});
    }
    if (out_at >= 0 && (fds[out_at].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      ssize_t got = ::read(read_end.get(), buf, sizeof buf);
      if (got < 0 && errno != EINTR) return std::unexpected(ChildError{ChildStep::wait, last_error()});
      if (got == 0) eof = true;
      if (got > 0) {
        auto g = static_cast<std::size_t>(got);
        if (out.output.size() < keep) out.output.append(buf, std::min(g, keep - out.output.size()));
        out.total_bytes += g;
      }
    }
    if (exit_at >= 0 && (fds[exit_at].revents & POLLIN)) {
      int status = 0;
      pid_t w = ::waitpid(pid, &status, 0);
      if (w < 0 && errno != EINTR) return std::unexpected(ChildError{ChildStep::wait, last_error()});
      if (w == pid) {
        exited = true;
        reaper.reaped = true;
        out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
  }
  return out;
}

}  // namespace tl::os
