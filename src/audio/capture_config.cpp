#include "audio/capture_config.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"

namespace tl::audio {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii::to_lower(c);
  return out;
}

bool is_pi_codec(std::string_view device_name) {
  const std::string name = lower(device_name);
  return name.find("hifiberry") != std::string::npos || name.find("sndrpi") != std::string::npos;
}

}  // namespace

CaptureEnv CaptureEnv::from_process() {
  return CaptureEnv{env_text("VRN_AUDIO_PREFER_32BIT"), env_text("VRN_AUDIO_PERIOD_FRAMES"),
                    env_text("VRN_AUDIO_LATENCY_MS"), env_text("VRN_I32_CONVERSION")};
}

std::optional<std::uint32_t> parse_u32_setting(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool prefers_32bit(std::string_view device_name, const CaptureEnv& env) {
  if (is_pi_codec(device_name)) return true;
  if (!env.prefer_32bit) return false;
  return *env.prefer_32bit == "1" || lower(*env.prefer_32bit) == "true";
}

std::uint32_t choose_buffer_frames(std::uint32_t sample_rate, std::string_view device_name, const CaptureEnv& env) {
  std::uint64_t frames;
  if (auto period = parse_u32_setting(env.period_frames)) {
    frames = *period;
  } else if (auto latency = parse_u32_setting(env.latency_ms)) {
    frames = std::uint64_t(*latency) * sample_rate / 1000;
  } else if (is_pi_codec(device_name)) {
    frames = 960;
  } else {
    frames = std::max<std::uint64_t>(sample_rate / 100, 256);
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(frames, 128, 24000));
}

bool can_capture(audio_io::AudioHost& host, audio_io::DeviceId device) {
  auto configs = host.supported_input_configs(device);
  return configs && !configs->empty();
}

std::optional<CaptureDevice> find_capture_device(audio_io::AudioHost& host,
                                                 const std::optional<std::string>& preference) {
  if (!preference) {
    auto device = host.default_input_device();
    if (!device) return std::nullopt;
    return CaptureDevice{*device, true, host.device_name(*device)};
  }
  if (auto devices = host.input_devices()) {
    for (audio_io::DeviceId d : *devices) {
      // The name first: probing a device's formats opens it.
      auto name = host.device_name(d);
      if (name && *name == *preference && can_capture(host, d)) return CaptureDevice{d, false, std::move(name)};
    }
  }
  return std::nullopt;
}

std::optional<CaptureDevice> resolve_capture_device(audio_io::AudioHost& host,
                                                    const std::optional<std::string>& preference) {
  auto found = find_capture_device(host, preference);
  if (!found && preference) log::error(log::target::core_livekit, "No input device available (named)");
  if (!found && !preference) log::error(log::target::core_livekit, "No input device available (default)");
  return found;
}

std::optional<audio_io::InputConfig> pick_input_config(audio_io::AudioHost& host, const CaptureDevice& device,
                                                       const CaptureEnv& env, bool report) {
  using audio_io::sample_format_name;
  using audio_io::SampleFormat;
  auto configs = host.supported_input_configs(device.id);
  if (!configs) {
    if (report)
      log::error(log::target::core_audio_capture, "Failed to query supported input configs: {}",
                 configs.error().debug());
  } else {
    for (const auto& c : *configs) {
      if (report)
        log::debug(log::target::core_audio_capture,
                   "Supported config: format={}, min=SampleRate({}), max=SampleRate({}), channels={}",
                   sample_format_name(c.format), c.min_rate, c.max_rate, c.channels);
    }
    const bool prefer32 = prefers_32bit(device.name.value_or(""), env);
    auto at_48k = [](const audio_io::SupportedInputConfig& c) { return c.min_rate <= 48000 && 48000 <= c.max_rate; };
    struct Rule {
      bool wanted;
      std::optional<SampleFormat> format;  // none: any
      const char* line;
    };
    const Rule rules[] = {
        {prefer32, SampleFormat::I32, "pick_input_config: selecting I32@48k (hifiberry/env preference)"},
        {true, SampleFormat::I16, "pick_input_config: selecting I16@48k"},
        {true, SampleFormat::F32, "pick_input_config: selecting F32@48k"},
        {true, SampleFormat::U16, "pick_input_config: selecting U16@48k"},
        {true, std::nullopt, nullptr},
    };
    for (const Rule& rule : rules) {
      if (!rule.wanted) continue;
      for (const auto& c : *configs) {
        if (!at_48k(c) || (rule.format && c.format != *rule.format)) continue;
        if (!report) {
        } else if (rule.line != nullptr) {
          log::debug(log::target::core_audio_capture, "{}", rule.line);
        } else {
          log::debug(log::target::core_audio_capture,
                     "pick_input_config: selecting arbitrary format that supports 48k: {}",
                     sample_format_name(c.format));
        }
        return audio_io::InputConfig{c.format, 48000, c.channels};
      }
    }
    if (report) log::debug(log::target::core_audio_capture, "pick_input_config: falling back to default_input_config");
  }
  auto fallback = host.default_input_config(device.id);
  if (!fallback) {
    if (report) log::error(log::target::core_livekit, "No supported audio input configuration");
    return std::nullopt;
  }
  return *fallback;
}

std::optional<std::string> publish_refusal(std::uint32_t sample_rate, std::uint16_t channels, bool mono) {
  if (sample_rate < 8000 || sample_rate > 96000 || sample_rate % 100 != 0) {
    return "Input sample rate must support whole 10ms frames (prefer 48000 Hz)";
  }
  if (channels == 0) return "Input device has no audio channels";
  if (!mono && channels > 2) return "Opus supports mono or stereo; enable Force Mono for a multichannel input";
  return std::nullopt;
}

}  // namespace tl::audio
