#include "core/records/event_token_response.hpp"

#include <nlohmann/json.hpp>

#include "core/records/record_reader.hpp"

namespace tl::core {

std::expected<EventTokenResponse, JsonError> EventTokenResponse::read_node(const JsonNode& n) {
  EventTokenResponse r;
  const FieldSpec fields[] = {
      {"accessToken", false, false, bind(r.access_token)},
      {"livekitUrl", false, false, bind(r.livekit_url)},
  };
  if (auto e = read_record(n, "struct EventTokenResponse", "struct EventTokenResponse with 2 elements", fields))
    return std::unexpected(*e);
  return r;
}

Result<EventTokenResponse> EventTokenResponse::deserialize_from_str(std::string_view text) {
  return read_from_text<EventTokenResponse>(text);
}

}  // namespace tl::core
