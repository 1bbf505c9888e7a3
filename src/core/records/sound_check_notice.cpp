#include "core/records/sound_check_notice.hpp"

#include <nlohmann/json.hpp>

#include "core/records/record_reader.hpp"

namespace tl::core {

std::expected<SoundCheckStartNotice, JsonError> SoundCheckStartNotice::read_node(const JsonNode& n) {
  SoundCheckStartNotice r;
  const FieldSpec fields[] = {
      {"avChannelId", true, false, bind(r.av_channel_id)},
      {"soundCheckId", true, false, bind(r.sound_check_id)},
      {"endsAt", true, false, bind(r.ends_at)},
  };
  if (auto e = read_record(n, "struct SoundCheckStartNotice", "struct SoundCheckStartNotice with 3 elements", fields))
    return std::unexpected(*e);
  return r;
}

Result<SoundCheckStartNotice> SoundCheckStartNotice::deserialize(const nlohmann::json& value) {
  return read_from_value<SoundCheckStartNotice>(value);
}

std::expected<SoundCheckStopNotice, JsonError> SoundCheckStopNotice::read_node(const JsonNode& n) {
  SoundCheckStopNotice r;
  const FieldSpec fields[] = {
      {"avChannelId", true, false, bind(r.av_channel_id)},
      {"soundCheckId", true, false, bind(r.sound_check_id)},
  };
  if (auto e = read_record(n, "struct SoundCheckStopNotice", "struct SoundCheckStopNotice with 2 elements", fields))
    return std::unexpected(*e);
  return r;
}

Result<SoundCheckStopNotice> SoundCheckStopNotice::deserialize(const nlohmann::json& value) {
  return read_from_value<SoundCheckStopNotice>(value);
}

}  // namespace tl::core
