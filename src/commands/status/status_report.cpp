#include "commands/status/status_report.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "base/version.hpp"
#include "core/records/json_write.hpp"

namespace tl::commands {

namespace {

std::string_view yes_no_unknown(const std::optional<bool>& value) {
  if (!value) return "unknown";
  return *value ? "yes" : "no";
}

bool shell_safe(std::string_view arg) {
  for (char c : arg) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '/' || c == '-';
    if (!safe) return false;
  }
  return true;
}

}  // namespace

std::string_view json_name(CredentialState state) {
  switch (state) {
    case CredentialState::missing: return "missing";
    case CredentialState::expired: return "expired";
    case CredentialState::invalidated: return "invalidated";
    case CredentialState::stored_unverified: return "stored_unverified";
  }
  return "missing";
}

std::string_view text_name(CredentialState state) {
  switch (state) {
    case CredentialState::missing: return "none";
    case CredentialState::expired: return "expired";
    case CredentialState::invalidated: return "invalidated";
    case CredentialState::stored_unverified: return "present (not verified by this command)";
  }
  return "none";
}

std::string_view name_of(DaemonState state) {
  switch (state) {
    case DaemonState::not_checked_custom_profile: return "not_checked_custom_profile";
    case DaemonState::unavailable: return "unavailable";
    case DaemonState::unresponsive: return "unresponsive";
    case DaemonState::invalid_response: return "invalid_response";
    case DaemonState::responding: return "responding";
  }
  return "unavailable";
}

CredentialState credential_state(const core::AgentConfig& config, std::uint64_t now_unix) {
  if (!config.agent_state) return CredentialState::missing;
  const core::AgentStateRaw& saved = *config.agent_state;
  if (saved.session_token.empty()) return CredentialState::missing;
  if (!saved.is_session_valid) return CredentialState::invalidated;
  // 0 is a session without expiry, not one that expired in 1970.
  if (saved.session_expire_at != 0 && now_unix >= saved.session_expire_at) return CredentialState::expired;
  return CredentialState::stored_unverified;
}

StatusReport build_status_report(const core::AgentConfig& config, const StatusFacts& facts) {
  StatusReport r;
  r.version = std::string(kProjectVersion);
  r.config_path = facts.config_path.string();
  r.config_exists = facts.config_exists;
  r.saved_credentials = credential_state(config, facts.now_unix);
  if (config.agent_state) {
    if (config.agent_state->session_expire_at != 0) r.expires_at_unix = config.agent_state->session_expire_at;
    r.saved_channel = config.agent_state->av_channel_id;
  }
  r.daemon = facts.daemon;
  if (facts.daemon == DaemonState::responding && facts.live) {
    r.server_connected = facts.live->server_connected;
    r.server_rejected_credentials = facts.live->server_rejected_credentials;
    r.room_connected = facts.live->room_connected;
    r.audio_streaming = facts.live->audio_streaming;
  }
  if (auto it = config.custom.find("audio_device_pref"); it != config.custom.end() && it->second.is_string())
    r.saved_audio_device = it->second.get<std::string>();

  r.next_command = {"tessaraloom-agent"};
  if (!facts.is_default_profile) {
    r.next_command.push_back("--config");
    r.next_command.push_back(r.config_path);
  }
  if (r.saved_credentials != CredentialState::stored_unverified || r.server_rejected_credentials == true) {
    r.next_step = "Sign in to replace missing, expired or rejected saved credentials.";
    r.next_command.push_back("login");
  } else if (!facts.is_default_profile) {
    r.next_step = "Live IPC is not isolated by profile. Use the default configuration for running the agent.";
    r.next_command.push_back("status");
  } else if (r.daemon == DaemonState::unavailable) {
    r.next_step = "Start the agent in the foreground, or start its installed service.";
    r.next_command.push_back("run");
  } else {
    r.next_command.push_back("logs");
    if (r.audio_streaming == true)
      r.next_step = "Audio capture is active; this does not confirm transcription or delivery to listeners.";
    else if (r.server_connected == true)
      r.next_step = "Connected to Engine. Audio starts when the selected channel requests a stream.";
    else
      r.next_step = "Inspect agent logs for connection errors. Restart an unresponsive or outdated agent.";
  }
  return r;
}

std::string render_status_text(const StatusReport& r) {
  std::string out = "TessaraLoom Agent " + r.version;
  out += "\nConfig: " + r.config_path;
  if (!r.config_exists) out += " (not created)";
  out += "\nSaved credentials: ";
  out += text_name(r.saved_credentials);
  out += "\nDaemon: ";
  out += name_of(r.daemon);
  out += "\nServer connected (live): ";
  out += yes_no_unknown(r.server_connected);
  out += "\nAudio streaming (live): ";
  out += yes_no_unknown(r.audio_streaming);
  out += "\nSaved channel: " + utf8::printable(r.saved_channel.value_or("none"));
  out += "\nSaved microphone: " + utf8::printable(r.saved_audio_device.value_or("system default"));
  out += "\n\n" + r.next_step;
  out += "\nNext: " + quote_command_line(r.next_command);
  out += "\n";
  return out;
}

Result<std::string> write_status_json(const StatusReport& r) {
  nlohmann::ordered_json o;
  o["version"] = r.version;
  o["config_path"] = r.config_path;
  o["config_exists"] = r.config_exists;
  o["saved_credentials"] = json_name(r.saved_credentials);
  o["expires_at_unix"] = core::optional_value(r.expires_at_unix);
  o["daemon"] = name_of(r.daemon);
  o["server_connected"] = core::optional_value(r.server_connected);
  o["server_rejected_credentials"] = core::optional_value(r.server_rejected_credentials);
  o["room_connected"] = core::optional_value(r.room_connected);
  o["audio_streaming"] = core::optional_value(r.audio_streaming);
  o["saved_channel"] = core::optional_value(r.saved_channel);
  o["saved_audio_device"] = core::optional_value(r.saved_audio_device);
  o["next_step"] = r.next_step;
  o["next_command"] = r.next_command;
  try {
    return o.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(Failure::context("Failed to write status report", std::string(e.what())));
  }
}

std::string quote_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    if (shell_safe(arg)) {
      out += arg;
      continue;
    }
    out += '\'';
    for (char c : arg) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace tl::commands
