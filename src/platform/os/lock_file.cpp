#include "platform/os/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/os/path_check.hpp"

namespace tl::os {

std::expected<LockFile, std::error_code> LockFile::open(const std::filesystem::path& path, LockOpen how) {
  if (has_nul(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  if (how == LockOpen::guarded) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return LockFile(UniqueFd(fd));
}

std::expected<bool, std::error_code> LockFile::try_lock() {
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

std::expected<bool, std::error_code> LockFile::still_at(const std::filesystem::path& path) const {
  auto mine = identity_of_fd(fd_.get());
  if (!mine) return std::unexpected(mine.error());
  auto named = identity_of_path(path);
  if (!named) {
    if (named.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(named.error());
  }
  return *mine == *named;
}

}  // namespace tl::os
