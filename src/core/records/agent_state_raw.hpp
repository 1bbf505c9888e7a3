#pragma once
// The saved session and agent state, stored under `agent_state` in the
// configuration file with snake_case keys.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "core/records/agent_details.hpp"
#include "core/records/av_channel.hpp"
#include "core/records/json_node.hpp"

namespace tl::core {

struct AgentStateRaw {
  std::string session_token;
  std::uint32_t session_expire_at = 0;         // seconds since 1970
  std::uint32_t session_authenticated_at = 0;  // seconds since 1970
  bool is_session_valid = false;
  std::optional<std::string> av_channel_id;
  AgentDetailsRaw agent_details;
  std::vector<AVChannel> avs;
  std::optional<bool> force_mono;
  std::optional<std::uint64_t> avs_last_fetched;  // seconds since 1970

  static std::expected<AgentStateRaw, JsonError> read_node(const JsonNode& n);
  // Null means that no state is saved.
  static std::expected<std::optional<AgentStateRaw>, JsonError> read_optional_node(const JsonNode& n);

  // From text or bytes: null gives no saved state.
  static Result<std::optional<AgentStateRaw>> deserialize_from_str(std::string_view text);
  static Result<std::optional<AgentStateRaw>> deserialize_from_slice(std::span<const std::uint8_t> bytes);
  // From a parsed value: an object (or array) only; null fails.
  static Result<AgentStateRaw> deserialize_from_value(const nlohmann::json& value);

  // The nine keys in declaration order, agent details in snake_case.
  Result<nlohmann::json> to_value() const;
  // The same object with its keys in declaration order, for text output.
  nlohmann::ordered_json to_ordered() const;
  static nlohmann::ordered_json serialize_force_mono(const std::optional<bool>& value);
  static nlohmann::ordered_json serialize_avs_last_fetched(const std::optional<std::uint64_t>& value);

  bool operator==(const AgentStateRaw&) const = default;
};

}  // namespace tl::core
