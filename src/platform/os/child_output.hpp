#pragma once
// Runs a program by path and captures its standard output under a time limit.
// Standard input and standard error are /dev/null. When the limit passes, the
// child is killed and reaped before the call returns, so no process outlives
// it.

#include "base/expected.hpp"
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tl::os {

struct ChildOutput {
  // The exit status, or -1 when a signal ended the child.
  int exit_status = -1;
  // The first `keep` bytes of standard output.
  std::string output;
  // How many bytes the child wrote in all.
  std::size_t total_bytes = 0;
};

enum class ChildStep { spawn, wait, timed_out };

struct ChildError {
  ChildStep step;
  std::error_code error;
};

// Runs `program` (no search in PATH) with `args` after its own name.
// Everything, reading the output to its end and the exit included, must
// happen within `limit`.
std::expected<ChildOutput, ChildError> run_child_output(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args, std::size_t keep,
                                                        std::chrono::milliseconds limit);

}  // namespace tl::os
