#include "daemon/daemon_lock.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace tl::daemon {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool writable_by_others(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

Result<std::shared_ptr<const DaemonLock>> DaemonLock::acquire(const fs::path& agent_dir) {
  std::error_code ec;
  fs::path directory = fs::canonical(agent_dir, ec);
  if (ec) return fail(Failure::context("Cannot resolve agent directory", ec));

  struct stat dir_st {};
  if (::stat(directory.c_str(), &dir_st) != 0)
    return fail(Failure::context("Cannot inspect agent directory", last_error()));
  if (!S_ISDIR(dir_st.st_mode) || dir_st.st_uid != ::geteuid() || writable_by_others(dir_st.st_mode))
    return fail("Agent directory must be owned by this user and not writable by other users");

  fs::path path = directory / kDaemonLockFileName;
  auto file = os::LockFile::open(path, os::LockOpen::guarded);
  if (!file)
    return fail(Failure::context("Cannot open daemon ownership lock; inspect the agent directory", file.error()));

  struct stat st {};
  if (::fstat(file->fd(), &st) != 0)
    return fail(Failure::context("Cannot inspect daemon ownership lock", last_error()));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() || writable_by_others(st.st_mode))
    return fail("Daemon ownership lock must be a regular file owned only by this user");

  auto locked = file->try_lock();
  if (!locked) return fail(Failure::context("Cannot acquire daemon ownership lock", locked.error()));
  if (!*locked)
    return fail(Failure("Another agent is running or shutting down; stop it before starting a second agent")
                    .with_kind(FailureKind::unavailable));

  std::shared_ptr<const DaemonLock> lock(new DaemonLock(std::move(directory), std::move(path), std::move(*file)));
  if (auto checked = lock->verify(); !checked) return fail(checked.error());
  return lock;
}

Result<> DaemonLock::verify() const {
  struct stat held {};
  if (::fstat(file_.fd(), &held) != 0) return fail(Failure::context("Cannot inspect owned daemon lock", last_error()));
  struct stat named {};
  if (::lstat(path_.c_str(), &named) != 0)
    return fail(
        Failure::context("Daemon ownership lock disappeared; stop and inspect the agent directory", last_error()));
  if (!S_ISREG(named.st_mode) || named.st_nlink != 1 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    return fail("Daemon ownership lock changed; stop and inspect the agent directory");
  return {};
}

DaemonLock::~DaemonLock() {
  int rc;
  do {
    rc = ::flock(file_.fd(), LOCK_UN);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    log::warn(log::target::daemon_lock, "Could not explicitly release daemon ownership lock: {}", std::strerror(errno));
  // Closing the descriptor (file_'s destructor) drops the lock in any case.
}

}  // namespace tl::daemon
