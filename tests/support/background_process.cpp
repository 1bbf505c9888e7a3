#include "support/background_process.hpp"

#include "support/run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tl::test {

namespace {

using Clock = std::chrono::steady_clock;

int open_pty(int& slave) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
  const char* name = ::ptsname(master);
  if (!name) return -1;
  slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  return slave < 0 ? -1 : master;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const BackgroundOptions& options) {
  if (options.args.empty()) throw std::runtime_error("no executable");
  int out[2] = {-1, -1};
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.stdout_on_pty) {
    out[0] = open_pty(out[1]);
    if (out[0] < 0) throw std::runtime_error("no pseudo-terminal");
  } else if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_text = child_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    // A session of its own, so a terminal's signals reach only this child.
    ::setsid();
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (pid_ < 0) {
    ::close(out_fd_);
    ::close(err_fd_);
    throw std::runtime_error("fork failed");
  }
  out_reader_ = std::thread([this] { read_loop(out_fd_, out_); });
  err_reader_ = std::thread([this] { read_loop(err_fd_, err_); });
}

BackgroundProcess::~BackgroundProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
  }
  // The child's descendants could keep a pipe open; the readers poll in
  // short steps and give up once the child is gone and nothing more comes.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  ::close(out_fd_);
  ::close(err_fd_);
}

void BackgroundProcess::read_loop(int fd, std::string& into) {
  char buf[4096];
  int idle_after_exit = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A pty reports EIO once the child's side is closed.
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      into.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
      continue;
    }
    // Nothing to read: stop once the child has ended and stayed quiet.
    if (::kill(pid_, 0) != 0) {
      if (++idle_after_exit >= 3) break;
    }
  }
  std::lock_guard lock(mutex_);
  --open_streams_;
  cv_.notify_all();
}

std::string BackgroundProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string BackgroundProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool BackgroundProcess::wait_output(const std::string& text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] {
    return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos || open_streams_ == 0;
  }) && (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos);
}

void BackgroundProcess::signal(int signal_number) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

std::optional<int> BackgroundProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto until = Clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (Clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status_;
}

bool wait_file_text(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    if (all.str().find(text) != std::string::npos) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tl::test
