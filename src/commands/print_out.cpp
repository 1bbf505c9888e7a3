#include "commands/print_out.hpp"

#include "core/auth/terminal.hpp"

namespace tl::commands {

// A prompt is output that is flushed at once; all command output is.
Result<> print_out(std::string_view text) { return core::print_prompt(text); }

}  // namespace tl::commands
