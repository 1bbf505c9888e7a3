#include "core/auth/terminal.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "core/http/http_client.hpp"

namespace tl::core {
namespace {

// Answers travel in JSON bodies, which hold text only.
bool valid_utf8(const std::string& s) { return utf8_lossy(s) == s; }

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
  // TCSANOW keeps what was typed ahead of the prompt.
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    int e = errno;
    close(fd);
    return std::unexpected(Failure::from_errno(e));
  }
  std::string line;
  int error = 0;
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
  tcsetattr(fd, TCSANOW, &saved);
  close(fd);
  if (error != 0) return std::unexpected(Failure::from_errno(error));
  if (!valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  return trim(line);
}

}  // namespace tl::core
