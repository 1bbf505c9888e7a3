#pragma once
// The sign-in prompts: text on standard output, answers from standard input,
// the password from the controlling terminal with echo off.

#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace tl::core {

// Prints `text` without a line end and flushes standard output.
Result<> print_prompt(std::string_view text);

// One line of standard input, trimmed of white space; end of input gives "".
Result<std::string> read_trimmed_line();

// One line typed on /dev/tty with echo off, trimmed. Fails with the system's
// message when there is no controlling terminal.
Result<std::string> read_password();

std::string trim(std::string_view text);

}  // namespace tl::core
