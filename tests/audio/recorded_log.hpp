#pragma once
// A process-wide logger for the audio tests that keeps every record as
// "<target> <message>", installed on first use.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tl::test {

class RecordedLog final : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level, std::string_view target, std::string_view message) override {
    std::lock_guard g(mutex_);
    records_.push_back(std::string(target) + " " + std::string(message));
  }
  std::size_t mark() const {
    std::lock_guard g(mutex_);
    return records_.size();
  }
  std::vector<std::string> since(std::size_t from) const {
    std::lock_guard g(mutex_);
    return {records_.begin() + static_cast<std::ptrdiff_t>(std::min(from, records_.size())), records_.end()};
  }
  // Records from `from` on that contain `text`.
  std::size_t count(const std::string& text, std::size_t from = 0) const {
    auto r = since(from);
    return static_cast<std::size_t>(
        std::count_if(r.begin(), r.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

inline RecordedLog& recorded_log() {
  static RecordedLog* logger = [] {
    auto l = std::make_unique<RecordedLog>();
    RecordedLog* raw = l.get();
    log::install(std::move(l), log::Level::trace);
    return raw;
  }();
  return *logger;
}

}  // namespace tl::test
