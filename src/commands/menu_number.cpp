#include "commands/menu_number.hpp"

#include <charconv>

#include "core/auth/terminal.hpp"

namespace tl::commands {

std::optional<std::uint64_t> parse_menu_number(std::string_view line) {
  const std::string text = core::trim(line);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace tl::commands
