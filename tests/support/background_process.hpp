#pragma once
// A long-running child (the agent's `run`) started the way a service manager
// or a user's terminal would: its own environment, standard output on a pipe
// or on a pseudo-terminal, standard error on a pipe. Reader threads keep all
// output; every wait is bounded; the child is killed by its PID when the
// object ends.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tl::test {

struct BackgroundOptions {
  std::vector<std::string> args;                         // args[0] is the executable's path
  std::vector<std::pair<std::string, std::string>> env;  // the whole environment
  bool stdout_on_pty = false;
};

class BackgroundProcess {
 public:
  // Throws std::runtime_error when the child cannot be started.
  explicit BackgroundProcess(const BackgroundOptions& options);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Until `text` appears on standard output or error; false after `limit`
  // or once the child has ended without it.
  bool wait_output(const std::string& text, std::chrono::milliseconds limit) const;
  void signal(int signal_number) const;
  // The exit status (128 + n for a signal n), or none when it did not end
  // within `limit`; output is complete afterwards.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

 private:
  void read_loop(int fd, std::string& into);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::thread out_reader_;
  std::thread err_reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  int open_streams_ = 2;
};

// Until the file contains `text`; false after `limit`.
bool wait_file_text(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit);

}  // namespace tl::test
