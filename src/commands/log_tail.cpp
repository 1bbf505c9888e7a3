#include "commands/log_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/http/http_client.hpp"

namespace tl::commands {

namespace {

// Closes the descriptor when the read ends, however it ends.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Failure cannot_read(int err) {
  return Failure::context("Cannot read log file", std::error_code(err, std::generic_category()));
}

Result<std::string> read_window(int fd, std::uint64_t size) {
  const std::uint64_t start = size >= kTailWindowBytes ? size - kTailWindowBytes : 0;
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return fail(cannot_read(errno));
  std::string bytes;
  bytes.resize(kTailWindowBytes);
  std::size_t got = 0;
  // The file may grow while we read: stop at the window, never chase its end.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(cannot_read(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

Result<std::string> read_log_tail(const std::filesystem::path& path, std::uint64_t lines) {
  if (lines < 1 || lines > kMaxTailLines) return fail("Choose --lines between 1 and 10000");
  ReadOnlyFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.fd() < 0)
    return fail(Failure::context("Cannot read log file; check the configured path or use logs --location system",
                                 std::error_code(errno, std::generic_category())));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0)
    return fail(Failure::context("Cannot inspect log file", std::error_code(errno, std::generic_category())));
  const auto size = static_cast<std::uint64_t>(st.st_size);

  auto bytes = read_window(file.fd(), size);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string text = core::utf8_lossy(*bytes);
  std::vector<std::string_view> all = split_lines(text);

  if (size > kTailWindowBytes) {
    // The window starts mid-file, so its first line is most likely a fragment.
    if (!all.empty()) all.erase(all.begin());
    if (all.size() < lines)
      return fail("Requested log tail exceeds 1 MiB; request fewer lines or inspect the file directly");
  }
  const std::size_t take = std::min<std::size_t>(all.size(), lines);
  std::string joined;
  for (std::size_t i = all.size() - take; i < all.size(); ++i) {
    if (i != all.size() - take) joined += '\n';
    joined += all[i];
  }
  if (joined.empty()) return "Log file is empty: " + path.string() + "\n";
  return joined + "\n";
}

}  // namespace tl::commands
