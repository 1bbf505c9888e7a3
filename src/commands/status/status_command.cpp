#include "commands/status/status_command.hpp"

#include <sys/stat.h>

#include "commands/print_out.hpp"
#include "commands/status/status_probe.hpp"
#include "commands/status/status_report.hpp"
#include "daemon/saved_session.hpp"

namespace asio = boost::asio;

namespace tl::commands {

namespace {

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

asio::awaitable<Result<>> run_status(core::ConfigManager config, bool is_default_profile,
                                     std::optional<std::filesystem::path> status_socket, bool json) {
  const core::AgentConfig loaded = config.load();
  StatusFacts facts;
  facts.config_path = config.path();
  facts.is_default_profile = is_default_profile;
  if (status_socket) {
    auto probe = probe_status_socket(*status_socket);
    StatusProbe seen = co_await std::move(probe);
    facts.daemon = seen.daemon;
    facts.live = seen.live;
  } else {
    facts.daemon = DaemonState::not_checked_custom_profile;
  }
  // A clock before 1970 counts as 1970.
  facts.now_unix = daemon::unix_time_secs().value_or(0);
  facts.config_exists = metadata_readable(facts.config_path);

  const StatusReport report = build_status_report(loaded, facts);
  if (!json) co_return print_out(render_status_text(report));
  auto text = write_status_json(report);
  if (!text) co_return std::unexpected(text.error());
  co_return print_out(*text);
}

}  // namespace tl::commands
