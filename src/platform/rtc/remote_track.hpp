#pragma once
// A track the remote side sends. Its media is always consumed (decoded for
// Opus, discarded otherwise), so the pipeline never stalls on it; a disabled
// track drops what it decodes instead of handing it to its sink.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/rtc/types.hpp"

namespace tl::rtc {

class RemoteTrack {
 public:
  RemoteTrack(std::string id, MediaKind kind) : id_(std::move(id)), kind_(kind) {}

  const std::string& id() const { return id_; }
  MediaKind kind() const { return kind_; }

  // Decoded 16-bit interleaved audio at 48 kHz; called on GStreamer's thread.
  using AudioSink =
      std::function<void(std::span<const std::int16_t> samples, std::uint32_t sample_rate, std::uint32_t num_channels)>;
  void set_audio_sink(AudioSink sink);

  // Enabled from the start. Any thread; a block being delivered while the
  // flag falls may still reach the sink.
  void set_enabled(bool enabled) { enabled_.store(enabled, std::memory_order_release); }
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  // Called by the layer with each decoded block.
  void deliver_audio(std::span<const std::int16_t> samples, std::uint32_t rate, std::uint32_t channels);

 private:
  std::string id_;
  MediaKind kind_;
  std::atomic<bool> enabled_{true};
  std::mutex mutex_;
  AudioSink sink_;
};

}  // namespace tl::rtc
