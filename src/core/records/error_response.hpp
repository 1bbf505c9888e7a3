#pragma once
// The backend's error body. Every field is optional and unknown keys are
// skipped, so any JSON object reads as one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "core/records/json_node.hpp"

namespace tl::core {

struct ErrorResponse {
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::uint16_t> status_code;

  static std::expected<ErrorResponse, JsonError> read_node(const JsonNode& n);
  // The whole text: anything but whitespace after the value fails.
  static Result<ErrorResponse> deserialize_from_str(std::string_view text);
};

}  // namespace tl::core
