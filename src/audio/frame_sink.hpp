#pragma once
// Where the frame pump hands its 20 ms frames. The native audio source takes
// or refuses a frame at once (it drops the oldest audio itself when the
// encoder lags); the interface is asynchronous so that a sink that waits is
// bounded by the pump's own deadline.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "base/failure.hpp"
#include "platform/rtc/audio_source.hpp"

namespace tl::audio {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Completes once the frame was taken; a refusal's message says why.
  virtual boost::asio::awaitable<Result<>> capture_frame(const rtc::AudioFrame& frame) = 0;
  // A sink that takes or refuses a frame at once answers here, and the pump
  // skips the bounded wait around capture_frame (50 times a second); none:
  // use capture_frame.
  virtual std::optional<Result<>> capture_frame_now(const rtc::AudioFrame& frame) {
    (void)frame;
    return std::nullopt;
  }
};

std::shared_ptr<FrameSink> native_frame_sink(std::shared_ptr<rtc::AudioSource> source);

}  // namespace tl::audio
