#pragma once
// The answer of PATCH "/agent".

#include <string_view>

#include "base/failure.hpp"
#include "core/records/agent_details.hpp"
#include "core/records/json_node.hpp"

namespace tl::core {

struct UpdateAgentResponse {
  bool success = false;
  AgentDetails agent;

  static std::expected<UpdateAgentResponse, JsonError> read_node(const JsonNode& n);
  static Result<UpdateAgentResponse> deserialize_from_str(std::string_view text);
};

}  // namespace tl::core
