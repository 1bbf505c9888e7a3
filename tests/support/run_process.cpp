#include "support/run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tl::test {
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    const bool given = std::any_of(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
    if (value && !given) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

RunResult run_process(const std::string& exe, const RunOptions& options) {
  std::string templ = (fs::temp_directory_path() / "tl-run-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  fs::path dir = templ;
  { std::ofstream(dir / "stdin", std::ios::binary) << options.stdin_text; }
  int master = -1;
  std::string slave_name;
  const bool on_pty = options.tty_input || options.dialog;
  if (on_pty) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("pty failed");
    slave_name = ptsname(master);
  }

  std::vector<std::string> args = options.args;
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string in_path = (dir / "stdin").string(), out_path = (dir / "stdout").string(),
              err_path = (dir / "stderr").string();

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A new session has no controlling terminal until it opens one.
    setsid();
    int terminal = -1;
    if (!slave_name.empty()) {
      terminal = open(slave_name.c_str(), O_RDWR);
      if (terminal < 0) _exit(127);
      ioctl(terminal, TIOCSCTTY, 0);
    }
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(options.dialog ? terminal : in, 0);
    dup2(options.dialog ? terminal : out, 1);
    dup2(err, 2);
    if (terminal > 2) close(terminal);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  RunResult r;
  auto until = std::chrono::steady_clock::now() + options.timeout;
  bool typed = !on_pty;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    if (master >= 0) {
      if (!typed && options.dialog) {
        if (r.tty_out.find(options.dialog->prompt) != std::string::npos) {
          (void)!write(master, options.dialog->answer.data(), options.dialog->answer.size());
          typed = true;
        }
      } else if (!typed) {
        termios t{};
        if (tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0) {
          if (options.signal_at_prompt != 0) {
            kill(pid, options.signal_at_prompt);
          } else {
            std::string text = *options.tty_input;
            (void)!write(master, text.data(), text.size());
          }
          typed = true;
        }
      }
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
        char buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) r.tty_out.append(buf, static_cast<size_t>(n));
      }
    } else {
      poll(nullptr, 0, 10);
    }
  }
  if (master >= 0) {
    char buf[512];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      r.tty_out.append(buf, static_cast<size_t>(n));
    }
    termios t{};
    if (tcgetattr(master, &t) == 0) r.tty_echo_after = (t.c_lflag & ECHO) != 0;
    close(master);
  }
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (!r.timed_out && WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  r.out = slurp(dir / "stdout");
  r.err = slurp(dir / "stderr");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return r;
}

}  // namespace tl::test
