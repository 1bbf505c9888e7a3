#pragma once
// The number a user types to pick a microphone from a listed menu, shared by
// `set-audio-device` and the setup wizard.

#include <cstddef>
#include <string_view>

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

}  // namespace tl::commands
