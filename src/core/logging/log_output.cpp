#include "core/logging/log_output.hpp"

#include "platform/os/file_identity.hpp"
#include "platform/os/path_check.hpp"
#include "platform/os/private_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tl::core {

std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

Result<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Failure::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> StderrOutput::write(std::string_view record) {
  std::lock_guard lock(stderr_lock());
  return write_all(STDERR_FILENO, record);
}

bool StderrOutput::is_terminal() const { return ::isatty(STDERR_FILENO) == 1; }

Result<int> open_log_file(const std::filesystem::path& path) {
  // The system calls would act on the name cut at the NUL byte.
  if (os::has_nul(path))
    return fail(Failure::context("Cannot open log file", std::make_error_code(std::errc::invalid_argument)));
  if (path.has_parent_path()) {
    std::error_code ec = os::create_private_directories(path.parent_path());
    if (ec) return fail(Failure::context("Cannot create log directory", ec));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Failure::context("Cannot open log file", std::error_code(errno, std::generic_category())));
  return fd;
}

namespace {

bool same_file(int a, int b) {
  auto ia = os::identity_of_fd(a);
  auto ib = os::identity_of_fd(b);
  return ia && ib && *ia == *ib;
}

}  // namespace

TeeLogWriter::TeeLogWriter(int file_fd, bool tee) : fd_(file_fd), copy_(tee && !same_file(STDERR_FILENO, file_fd)) {}

TeeLogWriter::~TeeLogWriter() { ::close(fd_); }

Result<> TeeLogWriter::write(std::string_view record) {
  Result<> copied;
  if (copy_) {
    std::lock_guard lock(stderr_lock());
    copied = write_all(STDERR_FILENO, record);
  }
  // A broken or closed stderr must not cost the file its record.
  Result<> stored;
  {
    std::lock_guard lock(mutex_);
    stored = write_all(fd_, record);
  }
  if (!stored) return stored;
  return copied;
}

}  // namespace tl::core
