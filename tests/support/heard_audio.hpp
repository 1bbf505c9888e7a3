#pragma once
// Decoded audio as a receiving track's sink hands it over on the WebRTC
// layer's thread; the test thread waits for enough of it and reads the newest
// part. Shared behind a shared_ptr, since the sink may outlive the test's
// frame by one call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace tl::test {

class HeardAudio {
 public:
  // A sink for `set_audio_sink` that appends to `heard`.
  static auto sink(const std::shared_ptr<HeardAudio>& heard) {
    return [heard](std::span<const std::int16_t> s, std::uint32_t, std::uint32_t) { heard->append(s); };
  }

  void append(std::span<const std::int16_t> s) {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), s.begin(), s.end());
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // The newest `n` samples, or none while fewer have arrived.
  std::vector<std::int16_t> last(std::size_t n) {
    std::lock_guard lock(mutex_);
    if (samples_.size() < n) return {};
    return {samples_.end() - std::ptrdiff_t(n), samples_.end()};
  }
  bool wait_for(std::size_t at_least, std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (size() < at_least && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return size() >= at_least;
  }

 private:
  std::mutex mutex_;
  std::vector<std::int16_t> samples_;
};

}  // namespace tl::test
