#include "commands/service/launchd_service.hpp"

#include "commands/service/launchd_targets.hpp"
#include "commands/service/property_list.hpp"
#include "core/update/update_install.hpp"
#include "platform/os/atomic_replace.hpp"
#include "platform/os/path_check.hpp"
#include "platform/os/random_uuid.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tl::commands {
namespace {

namespace fs = std::filesystem;

// launchd reads the job's definition as any user may, and refuses a file
// others could change.
constexpr mode_t kPropertyListMode = 0644;

std::error_code last_error() { return {errno, std::generic_category()}; }

Result<> write_property_list(const fs::path& path, const std::string& text) {
  const fs::path directory = path.parent_path();
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return fail(Failure::context(fmt::format("Failed to create directory: {}", directory.native()), ec));

  // A crash mid-write leaves the old list or none, never a truncated one
  // that launchd would refuse at the next login.
  fs::path temporary = path;
  temporary += "." + os::random_uuid_hex() + ".tmp";
  auto done = os::atomic_replace(directory, temporary, path, text, kPropertyListMode);
  if (!done)
    return fail(Failure::context(fmt::format("Failed to write plist file: {}", path.native()), done.error().error));
  return {};
}

}  // namespace

Result<> install_service(const LaunchdService& service) {
  auto executable = core::locate_running_executable();
  if (!executable) return fail(std::move(executable.error()));
  const fs::path log_file = service_log_path(service.home);
  auto text = property_list_text(kServiceLabel, executable->native(), log_file.native());
  if (!text) return fail(std::move(text.error()));

  const fs::path plist = launchd_plist_path(service.euid, service.home);
  if (auto written = write_property_list(plist, *text); !written) return written;

  const std::string target = launchd_service_target(service.euid);
  return run_service_sequence({{"enable", target},
                               {"bootstrap", launchd_domain_target(service.euid), plist.native()},
                               {"kickstart", "-k", target}},
                              service.limits);
}

Result<> uninstall_service(const LaunchdService& service) {
  const fs::path plist = launchd_plist_path(service.euid, service.home);
  auto stopped = run_service_sequence({{"disable", launchd_service_target(service.euid)},
                                       {"bootout", launchd_domain_target(service.euid), plist.native()}},
                                      service.limits);
  if (!stopped) return stopped;

  struct stat st {};
  if (os::has_nul(plist) || ::stat(plist.c_str(), &st) != 0) return {};
  if (::unlink(plist.c_str()) != 0) return fail(Failure::context("Failed to remove plist file", last_error()));
  return {};
}

Result<> start_service(const LaunchdService& service) {
  const std::string target = launchd_service_target(service.euid);
  auto printed = run_service_command({"print", target}, service.limits);
  if (!printed) return fail(with_cause_text("Failed to inspect launchd service", std::move(printed.error())));

  bool loaded = false;
  std::optional<int> code = printed->code();
  if (code == 0) {
    loaded = true;
  } else if (code != 3 && code != 113) {
    return fail(fmt::format("Failed to inspect launchd service {} ({}); inspect launchctl output before retrying",
                            target, exit_status_text(*printed)));
  }

  std::vector<std::vector<std::string>> sequence;
  sequence.push_back({"enable", target});
  if (!loaded)
    sequence.push_back(
        {"bootstrap", launchd_domain_target(service.euid), launchd_plist_path(service.euid, service.home).native()});
  sequence.push_back({"kickstart", "-k", target});
  return run_service_sequence(sequence, service.limits);
}

Result<> stop_service(const LaunchdService& service) {
  return run_service_sequence(
      {{"bootout", launchd_domain_target(service.euid), launchd_plist_path(service.euid, service.home).native()}},
      service.limits);
}

}  // namespace tl::commands
