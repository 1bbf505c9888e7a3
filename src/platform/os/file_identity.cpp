#include "platform/os/file_identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/os/path_check.hpp"

namespace tl::os {

std::expected<FileIdentity, std::error_code> identity_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return FileIdentity{st.st_dev, st.st_ino};
}

std::expected<FileIdentity, std::error_code> identity_of_path(const std::filesystem::path& path) {
  if (has_nul(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace tl::os
