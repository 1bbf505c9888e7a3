#pragma once
// Shared by the toolkit's tests: a multi-threaded runtime per test and a
// logger that keeps the records it is given.

#include "base/log.hpp"
#include "platform/async/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tl::async::testing {

class CapturingLogger : public tl::log::Logger {
 public:
  bool enabled(tl::log::Level, std::string_view) const override { return true; }
  void write(tl::log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex_);
    records_.push_back(std::string(target) + " " + std::string(message));
  }
  std::vector<std::string> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

// The process-wide capture, installed on first use.
inline CapturingLogger& captured_log() {
  static CapturingLogger* logger = [] {
    auto l = std::make_unique<CapturingLogger>();
    CapturingLogger* raw = l.get();
    tl::log::install(std::move(l), tl::log::Level::trace);
    return raw;
  }();
  return *logger;
}

// Each test gets four workers so that tasks really run in parallel.
class MultiThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    captured_log();
    auto built = MultiThreadRuntime::build(4);
    ASSERT_TRUE(built.has_value()) << built.error().full();
    rt = std::move(*built);
  }
  template <class T>
  T run(asio::awaitable<T> main) {
    auto r = rt->block_on(std::move(main));
    if (!r) throw std::runtime_error(r.error().full());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  std::unique_ptr<MultiThreadRuntime> rt;
};

}  // namespace tl::async::testing
