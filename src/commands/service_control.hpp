#pragma once
// The service manager behind the five service verbs. Each executable links
// exactly one provider of service_control(): launchd where the system has it
// (and in the test executable, which drives a stand-in launchctl), and a
// refusal elsewhere, where no service manager is supported and `run` belongs
// under the user's own.

#include "base/failure.hpp"

#include <filesystem>
#include <functional>

namespace tl::commands {

// Each operation blocks its caller until it is done.
struct ServiceControl {
  std::function<Result<>()> install;
  std::function<Result<>()> uninstall;
  std::function<Result<>()> start;
  std::function<Result<>()> stop;
};

// `home`: the user's home directory, where the service's log file lives.
ServiceControl service_control(const std::filesystem::path& home);

}  // namespace tl::commands
