#include "audio/sample_conversion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tl::audio {

std::int16_t convert_f32(float sample) {
  if (std::isnan(sample)) return 0;
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  return static_cast<std::int16_t>(std::trunc(clamped * 32767.0f));
}

std::int16_t convert_u16(std::uint16_t sample) { return static_cast<std::int16_t>(std::int32_t(sample) - 32768); }

I32Conversion parse_i32_conversion(std::optional<std::string_view> setting) {
  if (!setting) return I32Conversion::undecided;
  if (*setting == "direct") return I32Conversion::direct;
  if (*setting == "shift8") return I32Conversion::shift8;
  if (*setting == "shift16") return I32Conversion::shift16;
  return I32Conversion::undecided;
}

I32Conversion decide_i32_conversion(std::span<const std::int32_t> samples) {
  std::uint32_t peak = 0;
  for (std::int32_t s : samples) {
    // The magnitude of INT32_MIN is 2^31, which fits an unsigned word.
    peak = std::max(peak, s < 0 ? 0u - static_cast<std::uint32_t>(s) : static_cast<std::uint32_t>(s));
  }
  if (peak == 0) return I32Conversion::undecided;
  if (peak < 0x8000u) return I32Conversion::direct;
  if (peak <= 0x800000u) return I32Conversion::shift8;
  return I32Conversion::shift16;
}

std::int16_t convert_i32(std::int32_t sample, I32Conversion mode) {
  switch (mode) {
    case I32Conversion::shift16: return static_cast<std::int16_t>(sample >> 16);
    case I32Conversion::shift8: return static_cast<std::int16_t>(std::clamp<std::int32_t>(sample >> 8, -32768, 32767));
    case I32Conversion::direct:
    case I32Conversion::undecided: break;
  }
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(sample, -32768, 32767));
}

}  // namespace tl::audio
