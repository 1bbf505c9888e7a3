#pragma once

#include "core/cli/cli_main.hpp"

namespace tl::commands {

// The command front end as the process entry calls it.
core::EntryPoints entry_points();

}  // namespace tl::commands
