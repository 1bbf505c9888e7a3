#include "platform/os/private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/os/path_check.hpp"

namespace tl::os {

namespace fs = std::filesystem;

std::error_code create_private_directories(const fs::path& path) {
  if (has_nul(path)) return std::make_error_code(std::errc::invalid_argument);
  if (path.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto err = create_private_directories(parent)) return err;
  }
  // mkdir applies the umask; chmod only the directory we just made, so an
  // existing one (lost race included) keeps its mode.
  if (::mkdir(path.c_str(), 0700) == 0) {
    if (::chmod(path.c_str(), 0700) != 0) return std::error_code(errno, std::generic_category());
    return {};
  }
  int err = errno;
  if (err == EEXIST && fs::is_directory(path, ec)) return {};
  return std::error_code(err, std::generic_category());
}

}  // namespace tl::os
