#pragma once
// How a failure reaches the user at the top level: one line on stderr.

#include "base/failure.hpp"

#include <optional>
#include <string>

namespace tl::commands {

// "Error: " + the outermost message, with control characters (below U+0020
// and U+007F to U+009F) removed and cut after 1000 characters. Causes are
// never shown; they may carry text users should not see.
std::string user_error_text(const Failure& failure);

// Nothing and 0 without a failure; the line of user_error_text and 1 with one.
int print_error(std::optional<Failure> failure);

}  // namespace tl::commands
