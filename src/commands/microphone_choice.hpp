#pragma once
// The microphone menu and the number a user types to pick from it, shared by
// `set-audio-device` and the setup wizard.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_manager.hpp"
#include "base/failure.hpp"

namespace tl::commands {

struct MicrophoneChoice {
  // The 0-based index into the listed devices; meaningless for the default.
  std::size_t index = 0;
  bool system_default = false;

  static MicrophoneChoice device(std::size_t i) { return {i, false}; }
  static MicrophoneChoice default_device() { return {0, true}; }
  bool operator==(const MicrophoneChoice&) const = default;
};

// `line` names device 1..`count`, or 0 for the system default when
// `allow_default`. Surrounding white space is ignored; a leading "+" is
// allowed; anything else that is not a decimal number fitting 64 bits is
// refused with the range the menu offers.
Result<MicrophoneChoice> parse_microphone_choice(std::string_view line, std::size_t count, bool allow_default);

// Prints "Available Audio Input Devices:", then "0. System Default" when
// `allow_default`, the devices numbered from 1 (names as printable text,
// marked " (default)" and " [selected]"), then the prompt for a number;
// reads one line of standard input and parses it.
Result<MicrophoneChoice> ask_microphone(const std::vector<audio::AudioDeviceEntry>& devices, bool allow_default);

}  // namespace tl::commands
