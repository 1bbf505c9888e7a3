#pragma once
// A fixture whose test body runs on the real multi-thread runtime (four
// workers, so tasks really run in parallel), with the log capture installed.

#include "platform/async/runtime.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <type_traits>

namespace tl::test {

class MultiThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_from_ = LogCapture::installed().mark();
    auto built = tl::async::MultiThreadRuntime::build(4);
    ASSERT_TRUE(built.has_value()) << built.error().full();
    rt = std::move(*built);
  }
  // Runs `main` to its end; a failure of the runtime throws.
  template <class T>
  T run(boost::asio::awaitable<T> main) {
    auto r = rt->block_on(std::move(main));
    if (!r) throw std::runtime_error(r.error().full());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  // What this test logged so far, as "target message" lines.
  std::vector<std::string> log_lines() const { return LogCapture::installed().lines(log_from_); }

  std::unique_ptr<tl::async::MultiThreadRuntime> rt;
  std::size_t log_from_ = 0;
};

}  // namespace tl::test
