#pragma once
// The audio capture library as the capture start and the microphone listing
// use it: input devices, their configurations, and input streams that call
// back with interleaved samples. `PortAudioHost` is the real one; tests plug a
// scripted host.
//
// Threading: every AudioHost member may be called from any thread. Data
// callbacks run on the library's audio thread and must never wait; error
// callbacks run on a library thread too (never on the caller's) and must not
// call back into the host.

#include "base/expected.hpp"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tl::audio_io {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
const char* sample_format_name(SampleFormat format);

// A device as the library numbers it; valid while its device list is.
using DeviceId = std::uint32_t;

// One entry of a device's supported input configurations: a format and
// channel count over a range of rates.
struct SupportedInputConfig {
  SampleFormat format = SampleFormat::I16;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::uint16_t channels = 0;

  bool operator==(const SupportedInputConfig&) const = default;
};

// A configuration fixed at one rate.
struct InputConfig {
  SampleFormat format = SampleFormat::I16;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  bool operator==(const InputConfig&) const = default;
};

// What a stream is built with; the device's I/O buffer is exactly
// `buffer_frames` frames.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t buffer_frames = 0;
};

// A failure of the library. Callers branch on the kind; `debug()` is the form
// logs carry.
class AudioIoError {
 public:
  enum class Kind {
    device_not_available,         // gone, or never delivered audio
    stream_config_not_supported,  // format, rate, channels or buffer refused
    backend,                      // anything else the library reports
  };

  AudioIoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static AudioIoError device_not_available(std::string text = {}) {
    return {Kind::device_not_available, std::move(text)};
  }
  static AudioIoError unsupported(std::string text = {}) {
    return {Kind::stream_config_not_supported, std::move(text)};
  }
  static AudioIoError backend(std::string text) { return {Kind::backend, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // DeviceNotAvailable, StreamConfigNotSupported or BackendSpecific, with the
  // library's text in parentheses when there is one.
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
};

template <class T = void>
using IoResult = std::expected<T, AudioIoError>;

// The data callback of a stream; its alternative is the stream's sample
// format (I16, I32, U16, F32). Each call carries one buffer of interleaved
// samples.
using DataCallback =
    std::variant<std::function<void(std::span<const std::int16_t>)>, std::function<void(std::span<const std::int32_t>)>,
                 std::function<void(std::span<const std::uint16_t>)>, std::function<void(std::span<const float>)>>;
using ErrorCallback = std::function<void(const AudioIoError&)>;

// The format a data callback stands for.
SampleFormat data_callback_format(const DataCallback& callback);

// A built input stream. Destroying it stops the audio at once and releases
// the device; no callback runs once the destructor has returned.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual IoResult<> play() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // Looks for devices again, so that attached and removed ones show; ids of
  // the old list are then void. Lookups between two refreshes answer from
  // the same list.
  virtual IoResult<> refresh_devices() { return {}; }
  virtual std::optional<DeviceId> default_input_device() = 0;
  // Devices that can capture, in the library's order. Some may still have no
  // supported configuration.
  virtual IoResult<std::vector<DeviceId>> input_devices() = 0;
  // None when the name cannot be read.
  virtual std::optional<std::string> device_name(DeviceId device) = 0;
  virtual IoResult<std::vector<SupportedInputConfig>> supported_input_configs(DeviceId device) = 0;
  virtual IoResult<InputConfig> default_input_config(DeviceId device) = 0;
  virtual IoResult<std::unique_ptr<InputStream>> build_input_stream(DeviceId device, const StreamConfig& config,
                                                                    DataCallback data, ErrorCallback error) = 0;
};

}  // namespace tl::audio_io
