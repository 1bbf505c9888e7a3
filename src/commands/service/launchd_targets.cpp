#include "commands/service/launchd_targets.hpp"

#include <fmt/format.h>

namespace tl::commands {

std::string launchd_domain_target(uid_t euid) {
  if (euid == 0) return "system";
  return fmt::format("gui/{}", euid);
}

std::string launchd_service_target(uid_t euid) {
  return fmt::format("{}/{}", launchd_domain_target(euid), kServiceLabel);
}

std::filesystem::path user_launch_agent_plist_path(const std::filesystem::path& home) {
  return home / "Library" / "LaunchAgents" / fmt::format("{}.plist", kServiceLabel);
}

std::filesystem::path launchd_plist_path(uid_t euid, const std::filesystem::path& home) {
  if (euid == 0) return std::filesystem::path("/Library/LaunchDaemons") / fmt::format("{}.plist", kServiceLabel);
  return user_launch_agent_plist_path(home);
}

std::filesystem::path service_log_path(const std::filesystem::path& home) {
  return home / ".tessaraloom" / "logs" / "agent.log";
}

}  // namespace tl::commands
