#pragma once
// Payloads of the Engine's sound-check start and stop events, read from the
// event's parsed JSON value.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "core/records/json_node.hpp"

namespace tl::core {

struct SoundCheckStartNotice {
  std::optional<std::string> av_channel_id;
  std::optional<std::string> sound_check_id;
  // Milliseconds since 1970, wall clock.
  std::optional<std::int64_t> ends_at;

  static std::expected<SoundCheckStartNotice, JsonError> read_node(const JsonNode& n);
  static Result<SoundCheckStartNotice> deserialize(const nlohmann::json& value);
};

struct SoundCheckStopNotice {
  std::optional<std::string> av_channel_id;
  std::optional<std::string> sound_check_id;

  static std::expected<SoundCheckStopNotice, JsonError> read_node(const JsonNode& n);
  static Result<SoundCheckStopNotice> deserialize(const nlohmann::json& value);
};

}  // namespace tl::core
