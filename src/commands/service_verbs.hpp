#pragma once
// The five service verbs as the dispatcher runs them, before any
// configuration is opened: each is one or two operations of the service
// manager with its progress records around them.

#include "base/failure.hpp"
#include "commands/service_control.hpp"
#include "core/cli/cli.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

namespace tl::commands {

enum class ServiceAction { start = 0, stop = 1, restart = 2, install = 3, uninstall = 4 };

// Nothing for a command that is not a service verb.
std::optional<ServiceAction> service_action(const core::CliCommand& command);

// Between restart's stop and start: launchd may still be tearing the old job
// down when bootout returns. Waited on the runtime's clock.
inline constexpr std::chrono::seconds kRestartPause{4};

// A restart whose stop fails neither waits nor starts.
boost::asio::awaitable<Result<>> run_service_action(ServiceAction action, ServiceControl control);

}  // namespace tl::commands
