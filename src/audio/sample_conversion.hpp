#pragma once
// Conversions of the microphone's sample formats to signed 16 bits.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tl::audio {

// Clamped to -1.0..1.0, scaled by 32767 and truncated toward zero; NaN is 0.
std::int16_t convert_f32(float sample);
// Offset binary: 0 is -32768, 32768 is 0.
std::int16_t convert_u16(std::uint16_t sample);

// How a 32-bit sample becomes 16 bits. 24-bit converters deliver their audio
// in the low 24 bits (shift8), others use the whole word (shift16), and a few
// send 16-bit values (direct).
enum class I32Conversion : std::uint8_t { undecided, direct, shift8, shift16 };

// The VRN_I32_CONVERSION setting: "direct", "shift8" or "shift16" exactly;
// anything else, or none, leaves the choice to the audio.
I32Conversion parse_i32_conversion(std::optional<std::string_view> setting);
// The mode for a buffer whose largest magnitude is `peak`: below 0x8000
// direct, up to 0x800000 shift8, above shift16. Undecided for a silent
// buffer, which says nothing about where the audio sits.
I32Conversion decide_i32_conversion(std::span<const std::int32_t> samples);
// `mode` must be decided; undecided converts as direct.
std::int16_t convert_i32(std::int32_t sample, I32Conversion mode);

}  // namespace tl::audio
