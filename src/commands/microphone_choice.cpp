#include "commands/microphone_choice.hpp"

#include <string>

#include "base/utf8.hpp"
#include "commands/menu_number.hpp"
#include "commands/print_out.hpp"
#include "core/auth/terminal.hpp"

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

Result<MicrophoneChoice> ask_microphone(const std::vector<audio::AudioDeviceEntry>& devices, bool allow_default) {
  std::string menu = "Available Audio Input Devices:\n";
  if (allow_default) menu += "0. System Default\n";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    menu += std::to_string(i + 1) + ". " + utf8::printable(devices[i].name);
    if (devices[i].is_default) menu += " (default)";
    if (devices[i].is_selected) menu += " [selected]";
    menu += "\n";
  }
  // The set-audio-device menu, the one offering 0, sets its prompt apart by
  // a blank line; the wizard's prompt follows its list directly.
  if (allow_default) menu += "\n";
  menu +=
      "Select audio device (" + std::to_string(allow_default ? 0 : 1) + "-" + std::to_string(devices.size()) + "): ";
  if (auto shown = print_out(menu); !shown) return std::unexpected(shown.error());
  auto line = core::read_trimmed_line();
  if (!line) return std::unexpected(line.error());
  return parse_microphone_choice(*line, devices.size(), allow_default);
}

}  // namespace tl::commands
