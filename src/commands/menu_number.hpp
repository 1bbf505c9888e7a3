#pragma once
// The number typed at a numbered menu: surrounding white space ignored, an
// optional "+", then decimal digits only, within 64 bits.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tl::commands {

std::optional<std::uint64_t> parse_menu_number(std::string_view line);

}  // namespace tl::commands
