#include "core/records/command_request_variant.hpp"

#include <fmt/format.h>

#include "core/records/record_reader.hpp"

namespace tl::core {

std::expected<CommandRequestVariant, JsonError> CommandRequest::match_variant(std::string_view name) {
  if (name == "SetAudioDevice") return CommandRequestVariant::SetAudioDevice;
  return std::unexpected(JsonError{fmt::format("unknown variant `{}`, expected `SetAudioDevice`", name), {}});
}

std::expected<CommandRequestVariant, JsonError> CommandRequest::match_variant(const JsonNode& name) {
  if (name.kind != JsonNode::Kind::string) return std::unexpected(invalid_type(name, "variant identifier"));
  auto r = match_variant(std::string_view(name.string));
  if (!r) return std::unexpected(JsonError{r.error().message, name.end});
  return r;
}

}  // namespace tl::core
