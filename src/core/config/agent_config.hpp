#pragma once
// The configuration file's record: settings, the saved session and small
// preferences of other components. Read whole and written whole; nothing here
// touches the disk.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/input_limits.hpp"
#include "core/records/agent_state_raw.hpp"
#include "core/records/json_node.hpp"

namespace tl::core {

struct ServerConfig {
  bool allow_self_signature = false;
  bool operator==(const ServerConfig&) const = default;
};

struct AudioConfig {
  std::optional<std::string> input_device;
  bool force_mono = false;
  std::uint32_t sample_rate = 16000;
  std::uint64_t buffer_size = 1024;
  bool operator==(const AudioConfig&) const = default;
};

struct AgentSettings {
  std::optional<std::string> name;
  std::optional<std::string> description;
  bool auto_start = true;
  bool enable_livekit = true;
  std::optional<std::string> livekit_url;
  std::optional<std::string> livekit_api_key;
  std::optional<std::string> livekit_api_secret;
  std::optional<std::string> client_id;
  bool operator==(const AgentSettings&) const = default;
};

struct LoggingConfig {
  std::string level = "info";
  std::optional<std::filesystem::path> log_file;
  bool console_logging = true;
  bool operator==(const LoggingConfig&) const = default;
};

// The deepest a `custom` value may nest: the file's object and `custom`
// hold it, two of the levels the file's reader takes.
inline constexpr std::size_t kCustomValueDepth = limits::json_depth - 2;

struct AgentConfig {
  ServerConfig server;
  AudioConfig audio;
  AgentSettings agent;
  LoggingConfig logging;
  // Absent: no saved session.
  std::optional<AgentStateRaw> agent_state;
  // Preferences of other components ("audio_device_pref"); values are any JSON.
  std::map<std::string, nlohmann::json> custom;

  // The defaults of every section, with an empty saved session present.
  static AgentConfig make_default();
  // Reads the file's text (or raw bytes); a failure's message is the reader's,
  // with line and column.
  static Result<AgentConfig> deserialize(std::string_view text);
  static std::expected<AgentConfig, JsonError> read_node(const JsonNode& n);
  // Two-space pretty JSON, keys in declaration order, no final line break.
  // Fails only when a value is not valid UTF-8.
  Result<std::string> write_pretty() const;

  bool operator==(const AgentConfig&) const = default;
};

}  // namespace tl::core
