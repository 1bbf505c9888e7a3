#include "core/records/error_response.hpp"

#include <nlohmann/json.hpp>

#include "core/records/record_reader.hpp"

namespace tl::core {

std::expected<ErrorResponse, JsonError> ErrorResponse::read_node(const JsonNode& n) {
  ErrorResponse r;
  // In the array form the two texts may be left off; the status code may not.
  const FieldSpec fields[] = {
      {"message", true, true, bind(r.message)},
      {"error", true, true, bind(r.error)},
      {"statusCode", true, false, bind(r.status_code)},
  };
  if (auto e = read_record(n, "struct ErrorResponse", "struct ErrorResponse with 3 elements", fields))
    return std::unexpected(*e);
  return r;
}

Result<ErrorResponse> ErrorResponse::deserialize_from_str(std::string_view text) {
  return read_from_text<ErrorResponse>(text);
}

}  // namespace tl::core
