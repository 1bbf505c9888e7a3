#pragma once

#include "base/failure.hpp"

#include <string_view>

namespace tl::commands {

// The failure of a command whose subsystem this build does not contain yet.
Failure unavailable_command(std::string_view name);

}  // namespace tl::commands
