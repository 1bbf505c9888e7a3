#include "platform/audio_io/audio_host.hpp"

namespace tl::audio_io {

const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

std::string AudioIoError::debug() const {
  std::string out;
  switch (kind_) {
    case Kind::device_not_available: out = "DeviceNotAvailable"; break;
    case Kind::stream_config_not_supported: out = "StreamConfigNotSupported"; break;
    case Kind::backend: out = "BackendSpecific"; break;
  }
  if (!text_.empty()) out += "(\"" + text_ + "\")";
  return out;
}

SampleFormat data_callback_format(const DataCallback& callback) {
  static constexpr SampleFormat formats[] = {SampleFormat::I16, SampleFormat::I32, SampleFormat::U16,
                                             SampleFormat::F32};
  return formats[callback.index()];
}

}  // namespace tl::audio_io
