#include "commands/entry_points.hpp"

#include "commands/print_error.hpp"
#include "commands/run_command.hpp"
#include "commands/run_update.hpp"

namespace tl::commands {

core::EntryPoints entry_points() { return core::EntryPoints{run_update, run_command, print_error}; }

}  // namespace tl::commands
