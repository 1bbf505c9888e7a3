#include "audio/capture_callbacks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace tl::audio {
namespace {

template <class S, class Convert>
void push_converted(RingProducer& producer, std::span<const S> samples, Convert convert) {
  convert_in_chunks(samples, convert, [&](std::span<const std::int16_t> chunk) { producer.try_push(chunk); });
}

void log_first_samples(std::span<const std::int32_t> samples) {
  if (!log::enabled(log::Level::info, log::target::core_audio_capture)) return;
  log::info(log::target::core_audio_capture, "I32 audio samples (first 10): [{}]",
            fmt::join(samples.first(std::min<std::size_t>(10, samples.size())), ", "));
}

}  // namespace

I32StreamState::I32StreamState(std::optional<std::string> setting)
    : setting_text(setting ? *setting : "auto"), mode(parse_i32_conversion(setting)) {
  explicit_mode = mode.load() != I32Conversion::undecided;
}

void capture_input_i16(RingProducer& producer, std::span<const std::int16_t> samples) {
  if (samples.empty()) return;
  producer.try_push(samples);
}

void capture_input_u16(RingProducer& producer, std::span<const std::uint16_t> samples) {
  push_converted(producer, samples, convert_u16);
}

void capture_input_f32(RingProducer& producer, std::span<const float> samples) {
  push_converted(producer, samples, convert_f32);
}

void capture_input_i32(RingProducer& producer, I32StreamState& state, std::span<const std::int32_t> samples) {
  if (samples.empty()) return;
  if (state.first_buffer.load(std::memory_order_relaxed)) {
    if (state.explicit_mode) {
      state.first_buffer.store(false, std::memory_order_relaxed);
      log_first_samples(samples);
      auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
      log::info(log::target::core_audio_capture, "I32 range: min={}, max={}, using '{}' conversion mode", *lo, *hi,
                state.setting_text);
    } else if (I32Conversion decided = decide_i32_conversion(samples); decided != I32Conversion::undecided) {
      // Decided on the first buffer that carries sound: a microphone that
      // opens with silence says nothing about where its bits sit, and
      // deciding on it would fix "direct" and clip a 24- or 32-bit device for
      // the whole stream. Silent buffers before it are silence in any mode.
      state.mode.store(decided, std::memory_order_relaxed);
      state.first_buffer.store(false, std::memory_order_relaxed);
      log_first_samples(samples);
    }
  }
  const I32Conversion mode = state.mode.load(std::memory_order_relaxed);
  push_converted(producer, samples, [mode](std::int32_t s) { return convert_i32(s, mode); });
}

std::optional<audio_io::DataCallback> make_capture_callback(audio_io::SampleFormat format,
                                                            std::shared_ptr<RingProducer> producer,
                                                            std::optional<std::string> i32_setting) {
  using audio_io::SampleFormat;
  switch (format) {
    case SampleFormat::I16:
      return audio_io::DataCallback(std::function<void(std::span<const std::int16_t>)>(
          [producer](std::span<const std::int16_t> s) { capture_input_i16(*producer, s); }));
    case SampleFormat::U16:
      return audio_io::DataCallback(std::function<void(std::span<const std::uint16_t>)>(
          [producer](std::span<const std::uint16_t> s) { capture_input_u16(*producer, s); }));
    case SampleFormat::F32:
      return audio_io::DataCallback(std::function<void(std::span<const float>)>(
          [producer](std::span<const float> s) { capture_input_f32(*producer, s); }));
    case SampleFormat::I32: {
      auto state = std::make_shared<I32StreamState>(std::move(i32_setting));
      return audio_io::DataCallback(std::function<void(std::span<const std::int32_t>)>(
          [producer, state](std::span<const std::int32_t> s) { capture_input_i32(*producer, *state, s); }));
    }
    default: return std::nullopt;
  }
}

}  // namespace tl::audio
