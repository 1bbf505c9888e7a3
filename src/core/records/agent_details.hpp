#pragma once
// The backend's agent record in its two key styles: `AgentDetails` with the
// backend's camelCase keys (read from answers, never stored) and
// `AgentDetailsRaw` with snake_case keys (the stored form). Both carry the
// same 23 fields and convert into each other without loss.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "core/records/json_node.hpp"

namespace tl::core {

struct Tenant {
  std::string id;
  std::string name;

  static std::expected<Tenant, JsonError> read_node(const JsonNode& n);
  static Result<Tenant> deserialize_from_str(std::string_view text);
  static Result<Tenant> deserialize_from_slice(std::span<const std::uint8_t> bytes);
  static Result<Tenant> deserialize_from_value(const nlohmann::json& value);
  // The entry "tenant": {"id", "name"}.
  void serialize_entry(nlohmann::ordered_json& object) const;

  bool operator==(const Tenant&) const = default;
};

// The agent's current event occurrence.
struct StreamSession {
  std::string id;

  static std::expected<StreamSession, JsonError> read_node(const JsonNode& n);
  static Result<StreamSession> deserialize_from_str(std::string_view text);
  static Result<StreamSession> deserialize_from_slice(std::span<const std::uint8_t> bytes);
  static Result<StreamSession> deserialize_from_value(const nlohmann::json& value);
  // The entry `key`: {"id"} or null.
  static void serialize_entry(nlohmann::ordered_json& object, std::string_view key,
                              const std::optional<StreamSession>& value);

  bool operator==(const StreamSession&) const = default;
};

// The short channel record nested in the agent record.
struct AVChannelRef {
  std::string id;
  std::optional<std::string> name;

  static std::expected<AVChannelRef, JsonError> read_node(const JsonNode& n);
  static Result<AVChannelRef> deserialize_from_str(std::string_view text);
  static Result<AVChannelRef> deserialize_from_slice(std::span<const std::uint8_t> bytes);
  static Result<AVChannelRef> deserialize_from_value(const nlohmann::json& value);
  // The entry `key`: {"id", "name"} or null.
  static void serialize_entry(nlohmann::ordered_json& object, std::string_view key,
                              const std::optional<AVChannelRef>& value);

  bool operator==(const AVChannelRef&) const = default;
};

// The 23 fields shared by both key styles, in declaration order.
struct AgentDetailsFields {
  std::string id;
  std::optional<std::string> name;
  bool is_active = false;
  bool is_connected = false;
  bool is_streaming = false;
  bool is_audio_enabled = false;
  bool is_video_enabled = false;
  bool is_speaker_enabled = false;
  bool is_muted = false;
  std::optional<std::string> client_type;
  std::optional<std::string> client_browser_name;
  std::optional<std::string> client_browser_version;
  std::optional<std::string> client_os;
  std::optional<std::string> client_network;
  std::optional<std::string> current_audio_device_name;
  std::optional<std::string> current_video_device_name;
  std::optional<std::string> current_speaker_device_name;
  Tenant tenant;
  std::optional<StreamSession> current_event_occurrence;
  std::optional<AVChannelRef> av_channel;
  std::optional<std::string> lk_room_name;
  std::optional<std::string> lk_participant_identity;
  std::optional<std::string> lk_participant_name;

  bool operator==(const AgentDetailsFields&) const = default;
};

struct AgentDetailsRaw;

struct AgentDetails : AgentDetailsFields {
  static std::expected<AgentDetails, JsonError> read_node(const JsonNode& n);
  static Result<AgentDetails> deserialize_from_str(std::string_view text);
  // The entry "agent_details" with the camelCase keys.
  void serialize_entry(nlohmann::ordered_json& object) const;
  // The diagnostic text form for logs.
  std::string to_debug_string() const;

  AgentDetailsRaw to_raw() const;
  bool operator==(const AgentDetails&) const = default;
};

struct AgentDetailsRaw : AgentDetailsFields {
  static std::expected<AgentDetailsRaw, JsonError> read_node(const JsonNode& n);
  static Result<AgentDetailsRaw> deserialize_from_str(std::string_view text);
  static Result<AgentDetailsRaw> deserialize_from_slice(std::span<const std::uint8_t> bytes);
  static Result<AgentDetailsRaw> deserialize_from_value(const nlohmann::json& value);
  // The entry "agent_details" with the snake_case keys.
  void serialize_entry(nlohmann::ordered_json& object) const;

  AgentDetails to_details() const;
  bool operator==(const AgentDetailsRaw&) const = default;
};

}  // namespace tl::core
