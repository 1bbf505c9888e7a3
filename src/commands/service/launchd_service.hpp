#pragma once
// The agent as a launchd job running this executable with `run`: install,
// uninstall, start and stop, all through launchctl. Nothing is rolled back on
// a failure: what an earlier step did (a written property list, an enabled
// job) stays, for the user to inspect.

#include "base/failure.hpp"
#include "commands/service/service_command.hpp"

#include <sys/types.h>

#include <filesystem>

namespace tl::commands {

struct LaunchdService {
  // Root installs a system daemon, anyone else a launch agent of their own.
  uid_t euid = 0;
  std::filesystem::path home;
  ServiceCommandLimits limits{};
};

// Writes the property list (replacing it whole, mode 0644), then enable,
// bootstrap and kickstart -k.
Result<> install_service(const LaunchdService& service);
// disable and bootout, then removes the property list when there is one.
Result<> uninstall_service(const LaunchdService& service);
// enable, bootstrap only when the job is not loaded, kickstart -k.
Result<> start_service(const LaunchdService& service);
// bootout.
Result<> stop_service(const LaunchdService& service);

}  // namespace tl::commands
