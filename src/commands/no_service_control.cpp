// The provider for systems without launchd: every verb is refused before
// anything is written or started. Nothing says what a service means there,
// and guessing at another service manager would install something the user
// did not ask for.
#include "commands/service_control.hpp"

namespace tl::commands {
namespace {

Result<> refuse() {
  return fail(
      "Service control needs launchd, which this system does not have; run 'tessaraloom-agent run' under your own "
      "service manager instead");
}

}  // namespace

ServiceControl service_control(const std::filesystem::path&) {
  return ServiceControl{.install = refuse, .uninstall = refuse, .start = refuse, .stop = refuse};
}

}  // namespace tl::commands
