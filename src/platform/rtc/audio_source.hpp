#pragma once
// The native audio source: the capture side hands it frames of 16-bit PCM and
// every published track made from it encodes them as Opus.

#include <cstdint>
#include <memory>
#include <span>

#include "base/failure.hpp"

namespace tl::rtc {

struct AudioFrame {
  std::span<const std::int16_t> data;  // interleaved
  std::uint32_t sample_rate = 0;
  std::uint32_t num_channels = 0;
  std::uint32_t samples_per_channel = 0;
};

class AudioSource {
 public:
  struct Impl;
  // queue_size_ms bounds how much audio may wait inside the pipeline; older
  // audio is dropped first when the encoder falls behind.
  static std::shared_ptr<AudioSource> create(std::uint32_t sample_rate, std::uint32_t num_channels,
                                             std::uint32_t queue_size_ms = 20);
  explicit AudioSource(std::shared_ptr<Impl> impl);
  ~AudioSource();

  std::uint32_t sample_rate() const;
  std::uint32_t num_channels() const;
  std::uint32_t queue_size_ms() const;

  // Fails when the rate or channel count differ from the source's, or the
  // frame is not a whole number of 10 ms. Never blocks; a frame with no
  // published track behind it is dropped, as a microphone with no listener.
  Result<void> capture_frame(const AudioFrame& frame);

 private:
  // The peer connection wires sources and transceivers into its pipeline.
  friend class PeerConnection;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

  std::shared_ptr<Impl> impl_;
};

}  // namespace tl::rtc
