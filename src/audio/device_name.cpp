#include "audio/device_name.hpp"

#include <string>

namespace tl::audio {

Result<> check_device_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail("Device name contains a NUL character");
  if (name.size() > kMaxDeviceNameBytes)
    return fail("Device name is longer than " + std::to_string(kMaxDeviceNameBytes) + " bytes");
  return {};
}

}  // namespace tl::audio
