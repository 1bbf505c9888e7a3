#pragma once
// Where formatted records go: standard error, or the log file with an optional
// copy on standard error (`TeeLogWriter`).

#include "base/failure.hpp"

#include <filesystem>
#include <mutex>
#include <string_view>

namespace tl::core {

// Held while anything writes a whole record or message to standard error, so
// lines from different threads never interleave.
std::mutex& stderr_lock();

// Writes every byte to a descriptor, retrying short writes and interruptions.
Result<> write_all(int fd, std::string_view bytes);

class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // Write failures lose the record and are otherwise ignored by the logger.
  virtual Result<> write(std::string_view record) = 0;
  // Whether colour makes sense: only standard error on a terminal.
  virtual bool is_terminal() const = 0;
};

class StderrOutput final : public LogOutput {
 public:
  Result<> write(std::string_view record) override;
  bool is_terminal() const override;
};

// Opens the log file for appending, creating its directories and creating the
// file itself with mode 0600; an existing file keeps its mode.
Result<int> open_log_file(const std::filesystem::path& path);

class TeeLogWriter final : public LogOutput {
 public:
  // Takes ownership of `file_fd`. With `tee`, each record goes to standard
  // error first, then to the file.
  TeeLogWriter(int file_fd, bool tee);
  ~TeeLogWriter() override;
  TeeLogWriter(const TeeLogWriter&) = delete;
  TeeLogWriter& operator=(const TeeLogWriter&) = delete;

  Result<> write(std::string_view record) override;
  bool is_terminal() const override { return false; }

  // False when standard error is the log file itself: the copy would write
  // every record twice into the same file.
  bool copies_to_stderr() const { return copy_; }

 private:
  int fd_;
  bool copy_;
  std::mutex mutex_;
};

}  // namespace tl::core
