#include "commands/microphone_choice.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "core/auth/terminal.hpp"

namespace tl::commands {

namespace {

// An unsigned decimal with an optional "+" and nothing else; from_chars alone
// would accept a partial number ("2a").
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<MicrophoneChoice> parse_microphone_choice(std::string_view line, std::size_t count, bool allow_default) {
  if (count == 0)
    return fail("Setup incomplete: no microphones found. Connect a microphone and run audio-devices before retrying");
  const std::string trimmed = core::trim(line);
  if (auto n = parse_unsigned(trimmed)) {
    if (*n >= 1 && *n <= count) return MicrophoneChoice::device(static_cast<std::size_t>(*n - 1));
    if (*n == 0 && allow_default) return MicrophoneChoice::default_device();
  }
  return fail("Setup incomplete: invalid microphone selection. Choose " + std::to_string(allow_default ? 0 : 1) +
              " through " + std::to_string(count) + " and retry");
}

}  // namespace tl::commands
