#pragma once
// The per-user ownership lock of the agent directory. Only its holder may
// remove or bind the agent's sockets; each such step first re-checks that the
// lock file on disk is still the one held, so a lock file deleted or swapped
// under a running daemon cannot let a second daemon in unnoticed.

#include <filesystem>
#include <memory>

#include "base/failure.hpp"
#include "platform/os/lock_file.hpp"

namespace tl::daemon {

inline constexpr const char* kDaemonLockFileName = "tessaraloom-agent.lock";

class DaemonLock {
 public:
  // Shared: the agent and every bound socket hold a reference, so the lock is
  // released only when the last of them goes.
  static Result<std::shared_ptr<const DaemonLock>> acquire(const std::filesystem::path& agent_dir);

  ~DaemonLock();
  DaemonLock(const DaemonLock&) = delete;
  DaemonLock& operator=(const DaemonLock&) = delete;

  Result<> verify() const;

  // The canonical agent directory the lock file lives in.
  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  DaemonLock(std::filesystem::path directory, std::filesystem::path path, os::LockFile file)
      : directory_(std::move(directory)), path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path directory_;
  std::filesystem::path path_;
  os::LockFile file_;
};

}  // namespace tl::daemon
