#include "commands/microphone_choice.hpp"

#include <string>

#include "commands/menu_number.hpp"

namespace tl::commands {

Result<MicrophoneChoice> parse_microphone_choice(std::string_view line, std::size_t count, bool allow_default) {
  if (count == 0)
    return fail("Setup incomplete: no microphones found. Connect a microphone and run audio-devices before retrying");
  if (auto n = parse_menu_number(line)) {
    if (*n >= 1 && *n <= count) return MicrophoneChoice::device(static_cast<std::size_t>(*n - 1));
    if (*n == 0 && allow_default) return MicrophoneChoice::default_device();
  }
  return fail("Setup incomplete: invalid microphone selection. Choose " + std::to_string(allow_default ? 0 : 1) +
              " through " + std::to_string(count) + " and retry");
}

}  // namespace tl::commands
