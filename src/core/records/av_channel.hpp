#pragma once
// An AV channel as listed by the backend and cached with the saved session,
// and the channel list answer.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "core/records/json_node.hpp"

namespace tl::core {

struct AVChannel {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> language_code;
  std::optional<std::string> last_activity_at;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> status;

  static std::expected<AVChannel, JsonError> read_node(const JsonNode& n);
  static Result<std::vector<AVChannel>> deserialize_list_from_str(std::string_view text);
  static Result<std::vector<AVChannel>> deserialize_list_from_slice(std::span<const std::uint8_t> bytes);
  static Result<std::vector<AVChannel>> deserialize_list_from_value(const nlohmann::json& value);
  // The entry "avs": an array of channel objects.
  static void serialize_list_entry(nlohmann::ordered_json& object, const std::vector<AVChannel>& list);

  bool operator==(const AVChannel&) const = default;
};

// The answer of the channel list call.
struct AVChannelsResponse {
  std::vector<AVChannel> avs;

  static std::expected<AVChannelsResponse, JsonError> read_node(const JsonNode& n);
  static Result<AVChannelsResponse> deserialize_from_str(std::string_view text);
};

}  // namespace tl::core
