#pragma once
// The offline report of `status` (alias `doctor`): what the saved
// configuration says, what a running agent says over its status socket, and
// the one step the user should take next. Building and rendering are pure;
// the probe and the printing live in their own files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "core/config/agent_config.hpp"

namespace tl::commands {

enum class CredentialState { missing = 0, expired = 1, invalidated = 2, stored_unverified = 3 };

enum class DaemonState { not_checked_custom_profile, unavailable, unresponsive, invalid_response, responding };

// JSON form ("stored_unverified") and text form ("present (not verified by this command)").
std::string_view json_name(CredentialState state);
std::string_view text_name(CredentialState state);
// The same string in JSON and text.
std::string_view name_of(DaemonState state);

// The four answers of a running agent the report uses.
struct LiveStatus {
  bool server_connected = false;
  bool server_rejected_credentials = false;
  bool room_connected = false;
  bool audio_streaming = false;
  bool operator==(const LiveStatus&) const = default;
};

struct StatusReport {
  std::string version;
  std::string config_path;
  bool config_exists = false;
  CredentialState saved_credentials = CredentialState::missing;
  std::optional<std::uint32_t> expires_at_unix;
  DaemonState daemon = DaemonState::unavailable;
  std::optional<bool> server_connected;
  std::optional<bool> server_rejected_credentials;
  std::optional<bool> room_connected;
  std::optional<bool> audio_streaming;
  std::optional<std::string> saved_channel;
  std::optional<std::string> saved_audio_device;
  std::string next_step;
  std::vector<std::string> next_command;
};

struct StatusFacts {
  std::filesystem::path config_path;
  bool config_exists = false;
  bool is_default_profile = true;
  DaemonState daemon = DaemonState::not_checked_custom_profile;
  // Present only when the daemon is responding.
  std::optional<LiveStatus> live;
  std::uint64_t now_unix = 0;
};

CredentialState credential_state(const core::AgentConfig& config, std::uint64_t now_unix);
StatusReport build_status_report(const core::AgentConfig& config, const StatusFacts& facts);

std::string render_status_text(const StatusReport& report);
// Two-space indented JSON in field order and a final newline. Fails when a
// text (a path, say) is not valid UTF-8.
Result<std::string> write_status_json(const StatusReport& report);

// A command line a POSIX shell reads back as the same arguments.
std::string quote_command_line(const std::vector<std::string>& args);

}  // namespace tl::commands
