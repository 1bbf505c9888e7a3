#pragma once
// Runs launchctl as a child with the user's terminal as its standard streams,
// so its own messages reach the user unchanged. The child is polled without
// blocking until it exits or the limit passes; a child still running at the
// limit is left running, since killing launchctl halfway through a bootstrap
// or bootout could leave the job half loaded, and the user is told to look
// before retrying.
//
// The calling thread sleeps between polls; nothing else of the command runs
// meanwhile.

#include "base/failure.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tl::commands {

struct ServiceCommandLimits {
  std::chrono::milliseconds limit{30000};
  std::chrono::milliseconds period{20};
};

// A wait status as waitpid reports it.
struct ExitStatus {
  int raw = 0;

  bool success() const;
  // The exit code of a normal exit; nothing when a signal ended the child.
  std::optional<int> code() const;
};

// "exit status: N", or "signal: N (NAME)" with " (core dumped)" when the
// system kept a core.
std::string exit_status_text(ExitStatus status);

inline constexpr const char* kServiceCommandTimedOut =
    "Service command timed out; inspect service status before retrying";

// `args` follow the program name. Fails when the child cannot be started or
// polled, and with kServiceCommandTimedOut (kind timed_out) at the limit.
Result<ExitStatus> run_service_command(const std::vector<std::string>& args, ServiceCommandLimits limits = {});

// As run_service_command; any status but a normal exit with 0 is a failure.
Result<> run_service_command_checked(const std::vector<std::string>& args, ServiceCommandLimits limits = {});

// Runs each invocation checked, in order, and stops at the first failure:
// "Failed to run launchctl <args joined by spaces>: <why>".
Result<> run_service_sequence(const std::vector<std::vector<std::string>>& invocations,
                              ServiceCommandLimits limits = {});

// "<message>: <cause's message>", keeping the cause in the chain: the user
// sees only the outermost message, and these ones mean nothing without why.
Failure with_cause_text(std::string message, Failure cause);

}  // namespace tl::commands
