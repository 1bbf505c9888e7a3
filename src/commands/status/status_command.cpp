#include "commands/status/status_command.hpp"

#include <sys/stat.h>

#include <chrono>

#include "commands/print_out.hpp"
#include "commands/status/status_probe.hpp"
#include "commands/status/status_report.hpp"

namespace asio = boost::asio;

namespace tl::commands {

namespace {

std::uint64_t now_unix() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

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
  facts.now_unix = now_unix();
  facts.config_exists = metadata_readable(facts.config_path);

  const StatusReport report = build_status_report(loaded, facts);
  if (!json) co_return print_out(render_status_text(report));
  auto text = write_status_json(report);
  if (!text) co_return std::unexpected(text.error());
  co_return print_out(*text);
}

}  // namespace tl::commands
