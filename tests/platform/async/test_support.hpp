#pragma once
// The toolkit's tests use the shared runtime fixture and log capture under
// their historical names.

#include "support/log_capture.hpp"
#include "support/runtime_fixture.hpp"

#include <string>
#include <vector>

namespace tl::async::testing {

using MultiThreaded = tl::test::MultiThreadTest;

struct CapturedLog {
  // Every line logged in this process so far, as "target message".
  std::vector<std::string> records() const { return tl::test::LogCapture::installed().lines(); }
};

inline CapturedLog captured_log() {
  tl::test::LogCapture::installed();
  return {};
}

}  // namespace tl::async::testing
