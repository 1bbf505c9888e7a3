#pragma once
// The process's logger in tests: installed once (at trace level, so every
// record reaches it), kept in order. A test takes a mark when it starts and
// reads only what was logged after it; `no_secret_logged` checks that none of
// the given strings appears in any of those lines.

#include "base/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tl::test {

struct LogRecord {
  tl::log::Level level;
  std::string target;
  std::string message;
  std::string line() const { return target + " " + message; }
};

class LogCapture : public tl::log::Logger {
 public:
  // The process-wide capture, installed on first use.
  static LogCapture& installed() {
    static LogCapture* capture = [] {
      auto owned = std::unique_ptr<LogCapture>(new LogCapture);
      LogCapture* raw = owned.get();
      tl::log::install(std::move(owned), tl::log::Level::trace);
      return raw;
    }();
    return *capture;
  }

  bool enabled(tl::log::Level, std::string_view) const override { return true; }
  void write(tl::log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex_);
    records_.push_back({level, std::string(target), std::string(message)});
    grew_.notify_all();
  }

  // Position after the last record so far.
  std::size_t mark() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }
  std::vector<LogRecord> records(std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    if (from >= records_.size()) return {};
    return {records_.begin() + static_cast<std::ptrdiff_t>(from), records_.end()};
  }
  // "target message" per record.
  std::vector<std::string> lines(std::size_t from = 0) const {
    std::vector<std::string> out;
    for (const auto& r : records(from)) out.push_back(r.line());
    return out;
  }
  std::vector<LogRecord> of(std::string_view target, std::size_t from = 0) const {
    std::vector<LogRecord> out;
    for (auto& r : records(from))
      if (r.target == target) out.push_back(std::move(r));
    return out;
  }
  int count(std::string_view target, std::string_view message, std::size_t from = 0) const {
    int n = 0;
    for (const auto& r : records(from)) n += r.target == target && r.message == message;
    return n;
  }
  // Whether some line from `from` on contains `text`.
  bool contains(std::string_view text, std::size_t from = 0) const {
    for (const auto& l : lines(from))
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // How many lines from `from` on contain `text`.
  std::size_t matching(std::string_view text, std::size_t from = 0) const {
    std::size_t n = 0;
    for (const auto& l : lines(from)) n += l.find(text) != std::string::npos;
    return n;
  }
  // Waits until `n` lines from `from` on contain `text`, at most `limit`:
  // records come from other threads (runtimes, the Socket.IO worker).
  bool wait_for_count(std::string_view text, std::size_t n, std::chrono::milliseconds limit,
                      std::size_t from = 0) const {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (std::size_t i = from; i < records_.size(); ++i) seen += records_[i].line().find(text) != std::string::npos;
      return seen >= n;
    });
  }

 private:
  LogCapture() = default;
  mutable std::condition_variable grew_;
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// Fails with the offending line when a secret appears in any line logged
// from `from` on.
inline ::testing::AssertionResult no_secret_logged(const std::vector<std::string>& secrets, std::size_t from = 0) {
  for (const auto& line : LogCapture::installed().lines(from))
    for (const auto& secret : secrets)
      if (!secret.empty() && line.find(secret) != std::string::npos)
        return ::testing::AssertionFailure() << "logged \"" << secret << "\" in: " << line;
  return ::testing::AssertionSuccess();
}

}  // namespace tl::test
