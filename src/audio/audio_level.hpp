#pragma once
// The microphone level between two Engine reports: the frame pump raises the
// peak and counts frames, the report swaps both with zero. Plain atomics, so
// neither side ever waits for the other.

#include <atomic>
#include <cstdint>

namespace tl::audio {

struct AudioLevel {
  // Bits of a float between 0.0 and 1.0; only ever raised between readings.
  std::atomic<std::uint32_t> peak{0};
  // Frames handed to the native audio source since the last reading.
  std::atomic<std::uint32_t> frames{0};
};

}  // namespace tl::audio
