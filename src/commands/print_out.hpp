#pragma once
// Command output on standard output, through the same C stream the prompts
// use, so output and prompts reach the terminal in the order written.

#include <string_view>

#include "base/failure.hpp"

namespace tl::commands {

// Writes and flushes; a failure carries the system's text.
Result<> print_out(std::string_view text);

}  // namespace tl::commands
