#include "core/auth/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "core/http/http_client.hpp"

namespace tl::core {
namespace {

// Answers travel in JSON bodies, which hold text only.
bool valid_utf8(const std::string& s) { return utf8_lossy(s) == s; }

// While echo is off, a signal that ends the process must not leave the
// terminal without echo: a parent that is not an interactive shell never
// resets it. The handler puts the settings back, then lets the signal take
// its default action, so the exit status still says "killed by signal".
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler; written only while the ending signals are blocked.
int g_tty_fd = -1;
termios g_tty_saved{};

extern "C" void restore_tty_and_reraise(int sig) {
  int saved_errno = errno;
  if (g_tty_fd >= 0) tcsetattr(g_tty_fd, TCSANOW, &g_tty_saved);
  // SA_RESETHAND has already put back the default action for `sig`.
  sigset_t just{};
  sigemptyset(&just);
  sigaddset(&just, sig);
  pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
  raise(sig);
  errno = saved_errno;
}

sigset_t ending_signal_set() {
  sigset_t set{};
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

// Echo off on `fd` for its lifetime, with the ending signals covered. A
// signal the process ignores (nohup, a background job of a plain shell) stays
// ignored.
class QuietTerminal {
 public:
  QuietTerminal(int fd, const termios& saved) {
    sigset_t set = ending_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    g_tty_fd = fd;
    g_tty_saved = saved;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction current {};
      sigaction(kEndingSignals[i], nullptr, &current);
      previous_[i] = current;
      if (current.sa_handler == SIG_IGN) continue;
      struct sigaction ours {};
      ours.sa_handler = restore_tty_and_reraise;
      sigfillset(&ours.sa_mask);
      ours.sa_flags = SA_RESETHAND;
      sigaction(kEndingSignals[i], &ours, nullptr);
      installed_[i] = true;
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

  // Settings first, handlers after, with the signals held meanwhile: one that
  // arrives in between reaches the earlier handler once the terminal is back.
  ~QuietTerminal() {
    sigset_t set = ending_signal_set();
    sigset_t ignored{};
    pthread_sigmask(SIG_BLOCK, &set, &ignored);
    tcsetattr(g_tty_fd, TCSANOW, &g_tty_saved);
    g_tty_fd = -1;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      if (installed_[i]) sigaction(kEndingSignals[i], &previous_[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t old_mask_{};
  struct sigaction previous_[std::size(kEndingSignals)]{};
  bool installed_[std::size(kEndingSignals)] = {};
};

}  // namespace

std::string trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

Result<> print_prompt(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0) return std::unexpected(Failure::from_errno(errno));
  return {};
}

Result<std::string> read_trimmed_line() {
  std::string line;
  for (;;) {
    int c = std::fgetc(stdin);
    if (c == EOF) {
      if (std::ferror(stdin) != 0) return std::unexpected(Failure::from_errno(errno));
      break;
    }
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (!valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  return trim(line);
}

Result<std::string> read_password() {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Failure::from_errno(errno));
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) {
    int e = errno;
    close(fd);
    return std::unexpected(Failure::from_errno(e));
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  std::string line;
  int error = 0;
  {
    QuietTerminal guard(fd, saved);
    // TCSANOW keeps what was typed ahead of the prompt.
    if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
      error = errno;
    } else {
      for (;;) {
        char c = 0;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = errno;
          break;
        }
        if (n == 0 || c == '\n' || c == '\r') break;
        line += c;
      }
    }
  }
  close(fd);
  if (error != 0) return std::unexpected(Failure::from_errno(error));
  if (!valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  return trim(line);
}

}  // namespace tl::core
