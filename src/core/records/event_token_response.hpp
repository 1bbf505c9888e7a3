#pragma once
// The stream token answer: the LiveKit access token and server URL that a
// stream start connects with.

#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "core/records/json_node.hpp"

namespace tl::core {

struct EventTokenResponse {
  std::string access_token;
  std::string livekit_url;

  static std::expected<EventTokenResponse, JsonError> read_node(const JsonNode& n);
  static Result<EventTokenResponse> deserialize_from_str(std::string_view text);
};

}  // namespace tl::core
