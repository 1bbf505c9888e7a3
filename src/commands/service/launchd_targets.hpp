#pragma once
// Where the launchd job lives: a system daemon when the command runs with
// effective user id 0, the user's own agent otherwise. Every name is computed
// from the effective user id and the home directory it is given, so the root
// layout can be checked without being root.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tl::commands {

inline constexpr std::string_view kServiceLabel = "tessaraloom-agent";

// "system" for root, "gui/<uid>" for anyone else.
std::string launchd_domain_target(uid_t euid);
// The domain target, "/", the label.
std::string launchd_service_target(uid_t euid);
// <home>/Library/LaunchAgents/<label>.plist
std::filesystem::path user_launch_agent_plist_path(const std::filesystem::path& home);
// /Library/LaunchDaemons/<label>.plist for root, the user's launch agent otherwise.
std::filesystem::path launchd_plist_path(uid_t euid, const std::filesystem::path& home);
// The job writes its output beside the daemon's own log, for root as for
// other users: <home>/.tessaraloom/logs/agent.log.
std::filesystem::path service_log_path(const std::filesystem::path& home);

}  // namespace tl::commands
