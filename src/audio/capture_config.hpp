#pragma once
// The choices of the capture start: which device, which format and rate,
// whether the result can be published, and the I/O buffer size. Each reads
// the audio library and the capture's environment settings, and nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio_io/audio_host.hpp"

namespace tl::audio {

// The VRN_* settings as the capture reads them; a variable that is not valid
// UTF-8 counts as absent.
struct CaptureEnv {
  std::optional<std::string> prefer_32bit;    // VRN_AUDIO_PREFER_32BIT
  std::optional<std::string> period_frames;   // VRN_AUDIO_PERIOD_FRAMES
  std::optional<std::string> latency_ms;      // VRN_AUDIO_LATENCY_MS
  std::optional<std::string> i32_conversion;  // VRN_I32_CONVERSION

  static CaptureEnv from_process();
};

struct CaptureDevice {
  audio_io::DeviceId id = 0;
  bool is_default = false;  // found through the default-device lookup
  std::optional<std::string> name;
};

struct CaptureConfig {
  CaptureDevice device;
  audio_io::SampleFormat sample_format = audio_io::SampleFormat::I16;
  std::uint32_t sample_rate = 0;
  std::uint16_t input_channels = 0;
  std::uint32_t output_channels = 0;  // 1 when mono
  bool mono = true;
};

// An optional "+" and 1 to 10 decimal digits whose value fits 32 bits;
// anything else (empty, a sign alone, "-", spaces, letters) is none.
std::optional<std::uint32_t> parse_u32_setting(std::optional<std::string_view> text);

// HiFiBerry and Raspberry Pi codecs deliver 32-bit words, and
// VRN_AUDIO_PREFER_32BIT "1" or "true" (any case) asks for them elsewhere.
bool prefers_32bit(std::string_view device_name, const CaptureEnv& env);

// The device's I/O buffer in frames, 128 to 24000: VRN_AUDIO_PERIOD_FRAMES,
// else VRN_AUDIO_LATENCY_MS at `sample_rate`, else 960 for a HiFiBerry or
// Raspberry Pi codec, else 10 ms but at least 256.
std::uint32_t choose_buffer_frames(std::uint32_t sample_rate, std::string_view device_name, const CaptureEnv& env);

// True when the device lists at least one supported input configuration.
bool can_capture(audio_io::AudioHost& host, audio_io::DeviceId device);

// The default input device for no preference; otherwise the first capturing
// device whose name is exactly the preference.
std::optional<CaptureDevice> find_capture_device(audio_io::AudioHost& host,
                                                 const std::optional<std::string>& preference);
// find_capture_device, logging why there is none.
std::optional<CaptureDevice> resolve_capture_device(audio_io::AudioHost& host,
                                                    const std::optional<std::string>& preference);

// A configuration at 48 kHz by preference (I32 first when 32 bits are
// preferred, then I16, F32, U16, then any format), else the device's default
// configuration at its own rate; none without either. Logs the
// configurations and the choice unless `report` is false.
std::optional<audio_io::InputConfig> pick_input_config(audio_io::AudioHost& host, const CaptureDevice& device,
                                                       const CaptureEnv& env, bool report = true);

// Why audio at this rate and channel count cannot be published, if it cannot.
std::optional<std::string> publish_refusal(std::uint32_t sample_rate, std::uint16_t channels, bool mono);

}  // namespace tl::audio
