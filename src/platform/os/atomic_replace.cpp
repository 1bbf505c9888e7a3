#include "platform/os/atomic_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/os/last_error.hpp"
#include "platform/os/path_check.hpp"
#include "platform/os/unique_fd.hpp"

namespace tl::os {
namespace {

std::error_code nul_in_path() { return std::make_error_code(std::errc::invalid_argument); }

}  // namespace

std::error_code sync_to_storage(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    // fsync on macOS leaves data in the drive's cache.
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0) return {};
    if (errno != EINTR) return last_error();
  }
}

void remove_quietly(const std::filesystem::path& path) {
  if (has_nul(path)) return;
  ::unlink(path.c_str());
}

std::expected<ReplaceDone, ReplaceError> atomic_replace(const std::filesystem::path& directory,
                                                        const std::filesystem::path& temporary,
                                                        const std::filesystem::path& target, std::string_view contents,
                                                        std::optional<mode_t> mode) {
  if (has_nul(directory)) return std::unexpected(ReplaceError{ReplaceStep::open_directory, nul_in_path()});
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(ReplaceError{ReplaceStep::open_directory, last_error()});

  if (has_nul(temporary)) return std::unexpected(ReplaceError{ReplaceStep::create_temporary, nul_in_path()});
  int raw;
  do {
    raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(ReplaceError{ReplaceStep::create_temporary, last_error()});
  UniqueFd file(raw);

  auto failed = [&](ReplaceStep step, std::error_code ec) {
    file.reset();
    remove_quietly(temporary);
    return std::unexpected(ReplaceError{step, ec});
  };

  if (mode && ::fchmod(file.get(), *mode) != 0) return failed(ReplaceStep::create_temporary, last_error());

  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(file.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(ReplaceStep::write_temporary, last_error());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (auto ec = sync_to_storage(file.get())) return failed(ReplaceStep::sync_temporary, ec);
  if (has_nul(target)) return failed(ReplaceStep::rename, nul_in_path());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return failed(ReplaceStep::rename, last_error());
  file.reset();

  ReplaceDone done;
  if (auto ec = sync_to_storage(dir.get())) done.directory_sync_error = ec;
  return done;
}

}  // namespace tl::os
