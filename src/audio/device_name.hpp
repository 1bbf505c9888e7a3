#pragma once
// Device names taken from a user or a peer (the command line, the command
// socket) before they are saved, sent to the backend or handed to the sound
// system.

#include <cstddef>
#include <string_view>

#include "base/failure.hpp"

namespace tl::audio {

// Longest device name taken, in bytes.
inline constexpr std::size_t kMaxDeviceNameBytes = 1024;

// The sound system takes a name as a C string, where a NUL inside would name
// another device, and a name of megabytes is no device at all. Fails with a
// message that says which.
Result<> check_device_name(std::string_view name);

}  // namespace tl::audio
