#pragma once
// The input stream's data callbacks: each converts one buffer of the stream's
// format to 16 bits and pushes it into the capture ring, in chunks of at most
// 1024 samples converted on the stack. They run on the audio library's
// real-time thread: they never wait (the producer lock is only tried) and
// allocate nothing, save the one-time log line of an I32 stream.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/capture_ring.hpp"
#include "audio/sample_conversion.hpp"
#include "platform/audio_io/audio_host.hpp"

namespace tl::audio {

inline constexpr std::size_t kConversionChunk = 1024;

// Converts `samples` into a stack scratch of kConversionChunk and hands each
// converted chunk to `push`.
template <class S, class Convert, class Push>
void convert_in_chunks(std::span<const S> samples, Convert convert, Push push) {
  std::array<std::int16_t, kConversionChunk> scratch;
  for (std::size_t at = 0; at < samples.size(); at += kConversionChunk) {
    const std::size_t n = std::min(kConversionChunk, samples.size() - at);
    for (std::size_t i = 0; i < n; ++i) scratch[i] = convert(samples[at + i]);
    push(std::span<const std::int16_t>(scratch.data(), n));
  }
}

// The conversion of one I32 stream: fixed by the setting, or decided from the
// first buffer that holds a non-zero sample. A new stream starts afresh.
struct I32StreamState {
  explicit I32StreamState(std::optional<std::string> setting);

  std::string setting_text;  // for the log line; "auto" without a setting
  bool explicit_mode = false;
  std::atomic<I32Conversion> mode{I32Conversion::undecided};
  std::atomic<bool> first_buffer{true};
};

void capture_input_i16(RingProducer& producer, std::span<const std::int16_t> samples);
void capture_input_u16(RingProducer& producer, std::span<const std::uint16_t> samples);
void capture_input_f32(RingProducer& producer, std::span<const float> samples);
void capture_input_i32(RingProducer& producer, I32StreamState& state, std::span<const std::int32_t> samples);

// The data callback of a stream of `format`, writing through `producer`; none
// for formats other than I16, I32, U16 and F32. `i32_setting` is
// VRN_I32_CONVERSION as read when the stream is built.
std::optional<audio_io::DataCallback> make_capture_callback(audio_io::SampleFormat format,
                                                            std::shared_ptr<RingProducer> producer,
                                                            std::optional<std::string> i32_setting);

}  // namespace tl::audio
