#pragma once
// An advisory lock file: opened read-write, created owner-only when missing,
// never truncated; the exclusive flock on it is held while the descriptor
// stays open. Its content means nothing, only the lock does.

#include "base/expected.hpp"
#include <filesystem>
#include <system_error>

#include "platform/os/file_identity.hpp"
#include "platform/os/unique_fd.hpp"

namespace tl::os {

// How the lock file's name is opened. `guarded`: a symbolic link as the last
// component fails the open (ELOOP) instead of being followed, and opening a
// FIFO planted at the name cannot block.
enum class LockOpen { plain, guarded };

class LockFile {
 public:
  // Opens (creating with mode 0600 when missing) without locking.
  static std::expected<LockFile, std::error_code> open(const std::filesystem::path& path,
                                                       LockOpen how = LockOpen::plain);

  // Exclusive and non-blocking: true when acquired, false when another open
  // description holds it.
  std::expected<bool, std::error_code> try_lock();

  // True while `path` still names the file this descriptor has open.
  std::expected<bool, std::error_code> still_at(const std::filesystem::path& path) const;

  int fd() const { return fd_.get(); }
  // Releases the lock by closing the descriptor.
  void close() { fd_.reset(); }

 private:
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tl::os
