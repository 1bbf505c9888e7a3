#pragma once
// The variant names of the local command record. The record travels as an
// object with one key naming the variant; this turns that name into the
// variant, with the reader's failure texts.

#include <nlohmann/json_fwd.hpp>

#include "base/expected.hpp"
#include <string_view>

#include "core/records/json_node.hpp"

namespace tl::core {

enum class CommandRequestVariant { SetAudioDevice };

struct CommandRequest {
  // A variant name given as a node: text only.
  static std::expected<CommandRequestVariant, JsonError> match_variant(const JsonNode& name);
  static std::expected<CommandRequestVariant, JsonError> match_variant(std::string_view name);
};

}  // namespace tl::core
