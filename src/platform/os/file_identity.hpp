#pragma once
// Device and inode of a file: a holder of a lock file, socket or staging file
// compares them before a destructive step, to notice that the name now points
// at a different file.

#include <sys/types.h>

#include "base/expected.hpp"
#include <filesystem>
#include <system_error>

namespace tl::os {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::expected<FileIdentity, std::error_code> identity_of_fd(int fd);
// The name itself (a symbolic link is not followed).
std::expected<FileIdentity, std::error_code> identity_of_path(const std::filesystem::path& path);

}  // namespace tl::os
