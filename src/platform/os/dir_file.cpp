#include "platform/os/dir_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/os/last_error.hpp"
#include "platform/os/path_check.hpp"

namespace tl::os {
namespace {

std::error_code invalid_name() { return std::make_error_code(std::errc::invalid_argument); }

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos &&
         name.find('/') == std::string_view::npos;
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_directory(const std::filesystem::path& path) {
  if (has_nul(path)) return std::unexpected(invalid_name());
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::expected<UniqueFd, std::error_code> open_at(int dir, std::string_view name, int flags, mode_t mode) {
  if (!plain_name(name)) return std::unexpected(invalid_name());
  std::string n(name);
  for (;;) {
    int fd = ::openat(dir, n.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<struct stat, std::error_code> stat_at(int dir, std::string_view name) {
  if (!plain_name(name)) return std::unexpected(invalid_name());
  struct stat st {};
  if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return st;
}

std::expected<struct stat, std::error_code> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  return st;
}

std::expected<struct stat, std::error_code> stat_path(const std::filesystem::path& path) {
  if (has_nul(path)) return std::unexpected(invalid_name());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return st;
}

std::error_code rename_at(int dir, std::string_view from, std::string_view to) {
  if (!plain_name(from) || !plain_name(to)) return invalid_name();
  if (::renameat(dir, std::string(from).c_str(), dir, std::string(to).c_str()) != 0) return last_error();
  return {};
}

std::error_code unlink_at(int dir, std::string_view name) {
  if (!plain_name(name)) return invalid_name();
  if (::unlinkat(dir, std::string(name).c_str(), 0) != 0) return last_error();
  return {};
}

std::error_code write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A non-blocking descriptor of a regular file never reports EAGAIN.
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::byte> buffer) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace tl::os
