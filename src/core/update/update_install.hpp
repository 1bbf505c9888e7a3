#pragma once
// Replacing the running executable with a verified release image so that a
// crash at any moment leaves either the old or the new executable under its
// name, never a mixture. Every file is handled by name through an open
// descriptor of the installation directory, without following symbolic
// links; device, inode and content digest are checked again before each
// destructive step, and the old executable stays as a uniquely named backup.
//
// Files beside the executable: name + ".update.lock" (kept), name +
// ".update-" + 32 hex digits (staging), name + ".previous." + 32 hex digits
// (backup). A killed run may leave staging or backup files behind; later runs
// pick new names and leave them alone.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "platform/os/unique_fd.hpp"

namespace tl::core {

struct InstallTarget {
  std::filesystem::path directory;  // canonical
  os::UniqueFd dir;
  std::string name;
};

// The file this process runs from: the target of /proc/self/exe, accepted
// only while that name still has the running image's device and inode (a
// replaced file reads "... (deleted)"). Started through a symbolic link, this
// is the link's target. Fails with "Cannot locate this CLI executable".
Result<std::filesystem::path> locate_running_executable();

Result<> refuse_package_managed_path(const std::filesystem::path& path);
Result<> check_executable_metadata(const struct stat& st);
Result<InstallTarget> inspect_current_executable(const std::filesystem::path& path);
Result<os::UniqueFd> open_executable_checked(int dir, std::string_view name);
// Lowercase SHA-256 hex of the whole file.
Result<std::string> read_current_executable(int fd);

// Refuses an image that this machine cannot run as this executable: not ELF,
// or another class, byte order or machine than the running executable's own
// header, or neither an executable nor a position-independent one.
Result<> check_image_runs_here(std::string_view image);

// Installs `image` (already verified) in place of the executable at `path`,
// whose content had `identity_digest` when the update began. Returns the
// backup's path.
Result<std::filesystem::path> install_update(const std::filesystem::path& path, std::string_view image,
                                             std::string_view identity_digest);

}  // namespace tl::core
