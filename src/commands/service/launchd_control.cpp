// The launchd provider of the service verbs.
#include "commands/service/launchd_service.hpp"
#include "commands/service_control.hpp"

#include <unistd.h>

namespace tl::commands {

ServiceControl service_control(const std::filesystem::path& home) {
  LaunchdService service{::geteuid(), home.empty() ? std::filesystem::path(".") : home, {}};
  return ServiceControl{
      .install = [service] { return install_service(service); },
      .uninstall = [service] { return uninstall_service(service); },
      .start = [service] { return start_service(service); },
      .stop = [service] { return stop_service(service); },
  };
}

}  // namespace tl::commands
