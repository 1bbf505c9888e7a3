#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace tl::test {

pid_t spawn_child(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, int stderr_fd) {
  if (args.empty()) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stderr_fd, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string node_packages_missing() {
  if (std::filesystem::is_directory(std::string(TL_SOURCE_DIR) + "/tests/peers/node_modules")) return {};
  return "the Node peers' packages (tests/peers/node_modules) are missing: run scripts/deps";
}

void require_node_packages() {
  if (auto why = node_packages_missing(); !why.empty()) throw std::runtime_error(why);
}

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

JsonLinesProcess::JsonLinesProcess(const std::vector<std::string>& args)
    : name_(args.size() > 1 ? args[0] + " " + args[1]
            : args.empty()  ? std::string()
                            : args[0]) {
  // Close-on-exec everywhere: a pipe end inherited by a sibling child would
  // keep the reader from ever seeing end of file.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = spawn_child(args, in[0], out[1]);
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (pid_ <= 0) {
    stop();
    throw std::runtime_error("cannot start " + args.front());
  }
  reader_ = std::thread([this] { read_loop(); });
}

JsonLinesProcess::~JsonLinesProcess() { stop(); }

void JsonLinesProcess::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Reaped only once the reader is joined: it may be waiting for the exit
  // (without reaping), and a reaped PID may already be another child's.
  if (pid_ > 0) kill(pid_, SIGKILL);
  // A grandchild may still hold the child's stdout: wake the reader instead
  // of waiting for an end of file that may never come.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (reader_.joinable()) reader_.join();
  kill_and_reap(pid_);
  pid_ = -1;
  for (int* fd : {&to_child_, &from_child_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool JsonLinesProcess::send(const Json& command) {
  std::string line = command.dump() + "\n";
  std::lock_guard lock(write_mutex_);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(to_child_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void JsonLinesProcess::read_loop() {
  std::string buf;
  char chunk[65536];
  bool output_ended = false;
  for (;;) {
    pollfd fds[2] = {{from_child_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN)) break;
    ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      output_ended = true;
      break;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      auto j = Json::parse(buf.substr(0, pos), nullptr, false);
      buf.erase(0, pos + 1);
      if (j.is_discarded()) continue;  // a peer's stray diagnostics
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(j));
      taken_.push_back(false);
      cv_.notify_all();
    }
  }
  // Waits end together with the status, so a test that finds nothing can say
  // how the peer went.
  std::string report = output_ended ? await_exit() : std::string();
  bool unexpected = false;
  {
    std::lock_guard lock(mutex_);
    eof_ = true;
    exit_report_ = report;
    unexpected = output_ended && !stopping_;
    cv_.notify_all();
  }
  if (unexpected)
    std::fprintf(stderr, "%s (pid %d) ended: it %s\n", name_.c_str(), static_cast<int>(pid_), report.c_str());
}

std::string JsonLinesProcess::await_exit() const {
  // WNOWAIT leaves the child to stop(): until it is reaped its PID cannot be
  // reused.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::string("could not be waited for: ") + std::strerror(errno);
  }
  if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
  std::string report = "was killed by signal " + std::to_string(info.si_status);
  if (const char* name = sigabbrev_np(info.si_status)) report += std::string(" (SIG") + name + ")";
  if (info.si_code == CLD_DUMPED) report += ", core dumped";
  return report;
}

std::string JsonLinesProcess::exit_report() const {
  std::lock_guard lock(mutex_);
  return exit_report_;
}

std::size_t JsonLinesProcess::mark() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

template <class Find>
std::optional<JsonLinesProcess::Json> JsonLinesProcess::wait_until_found(std::chrono::milliseconds timeout, Find find) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (auto found = find()) return found;
    if (eof_) break;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return find();
  }
  if (stopping_ || exit_report_.empty() || death_reported_) return std::nullopt;
  death_reported_ = true;
  std::string report = exit_report_;
  lock.unlock();
  ADD_FAILURE() << name_ << " ended before the awaited event: it " << report;
  return std::nullopt;
}

std::optional<JsonLinesProcess::Json> JsonLinesProcess::wait_for(const Pred& pred, std::chrono::milliseconds timeout,
                                                                 std::size_t from) {
  return wait_until_found(timeout, [&]() -> std::optional<Json> {
    for (std::size_t i = from; i < events_.size(); ++i)
      if (pred(events_[i])) return events_[i];
    return std::nullopt;
  });
}

std::optional<JsonLinesProcess::Json> JsonLinesProcess::take(const Pred& pred, std::chrono::milliseconds timeout) {
  return wait_until_found(timeout, [&]() -> std::optional<Json> {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (!taken_[i] && pred(events_[i])) {
        taken_[i] = true;
        return events_[i];
      }
    }
    return std::nullopt;
  });
}

std::vector<JsonLinesProcess::Json> JsonLinesProcess::seen(const Pred& pred, std::size_t from) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (std::size_t i = from; i < events_.size(); ++i)
    if (!pred || pred(events_[i])) out.push_back(events_[i]);
  return out;
}

}  // namespace tl::test
