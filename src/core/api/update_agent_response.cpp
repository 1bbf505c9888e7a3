#include "core/api/update_agent_response.hpp"

#include <nlohmann/json.hpp>

#include "core/records/record_reader.hpp"

namespace tl::core {

std::expected<UpdateAgentResponse, JsonError> UpdateAgentResponse::read_node(const JsonNode& n) {
  UpdateAgentResponse r;
  const FieldSpec fields[] = {
      {"success", false, false, bind(r.success)},
      {"agent", false, false, bind_record(r.agent)},
  };
  if (auto e = read_record(n, "struct UpdateAgentResponse", "struct UpdateAgentResponse with 2 elements", fields))
    return std::unexpected(*e);
  return r;
}

Result<UpdateAgentResponse> UpdateAgentResponse::deserialize_from_str(std::string_view text) {
  return read_from_text<UpdateAgentResponse>(text);
}

}  // namespace tl::core
