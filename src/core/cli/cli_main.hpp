#pragma once
// The program's own first code: runtime, command line, start-up context,
// dispatch and exit status. The commands themselves live in a higher layer and
// come in as entry points, so another executable can reuse this body.

#include "base/failure.hpp"
#include "core/cli/cli.hpp"
#include "core/cli/startup_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tl::core {

struct EntryPoints {
  // The update command: no configuration, no start-up context, no logger.
  std::function<boost::asio::awaitable<Result<>>(UpdateOptions)> run_update;
  // The dispatcher for every other command.
  std::function<boost::asio::awaitable<Result<>>(StartupContext, Cli)> run_command;
  // Prints a failure, if any, and gives the exit status (0 or 1).
  std::function<int(std::optional<Failure>)> print_error;
};

// Builds the multi-threaded runtime, blocks on async_main and returns the exit
// status. A runtime that cannot be built stops the process at once.
int cli_main(std::span<const std::string> args, const EntryPoints& entry);

// Parse, gather, dispatch, print; the exit status.
boost::asio::awaitable<int> async_main(std::span<const std::string> args, const EntryPoints& entry);

}  // namespace tl::core
