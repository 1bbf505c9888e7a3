#pragma once
// The command dispatcher: chooses and opens the configuration, starts logging,
// and routes every command except update.

#include "base/failure.hpp"
#include "core/cli/cli.hpp"
#include "core/cli/startup_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace tl::commands {

inline constexpr std::string_view kDefaultProfileRequired =
    "This command requires the default config (~/.tessaraloom/config.json): live IPC and services are not "
    "isolated by profile. Remove --config and TESSARALOOM_CONFIG, or use 'status --json' to inspect this "
    "profile offline.";

boost::asio::awaitable<Result<>> run_command(core::StartupContext ctx, core::Cli cli);

// Commands that act on the live agent or the installed service: local IPC and
// the service are shared by every profile, so they need the default config.
bool needs_default_config(const core::CliCommand& command);
// Start, stop, restart, install-service, uninstall-service: no configuration, no logger.
bool is_service_command(const core::CliCommand& command);
// Commands that only inspect, and so open the configuration without lock or write.
bool opens_read_only(const core::CliCommand& command);

}  // namespace tl::commands
