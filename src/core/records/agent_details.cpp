#include "core/records/agent_details.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "core/records/json_write.hpp"
#include "core/records/record_reader.hpp"

namespace tl::core {

// ---- Tenant ----

std::expected<Tenant, JsonError> Tenant::read_node(const JsonNode& n) {
  Tenant t;
  const FieldSpec fields[] = {
      {"id", false, false, bind(t.id)},
      {"name", false, false, bind(t.name)},
  };
  if (auto e = read_record(n, "struct Tenant", "struct Tenant with 2 elements", fields)) return std::unexpected(*e);
  return t;
}
Result<Tenant> Tenant::deserialize_from_str(std::string_view text) { return read_from_text<Tenant>(text); }
Result<Tenant> Tenant::deserialize_from_slice(std::span<const std::uint8_t> b) {
  return read_from_text<Tenant>(as_text(b));
}
Result<Tenant> Tenant::deserialize_from_value(const nlohmann::json& v) { return read_from_value<Tenant>(v); }

void Tenant::serialize_entry(nlohmann::ordered_json& object) const {
  nlohmann::ordered_json t = nlohmann::ordered_json::object();
  t["id"] = id;
  t["name"] = name;
  object["tenant"] = std::move(t);
}

// ---- StreamSession ----

std::expected<StreamSession, JsonError> StreamSession::read_node(const JsonNode& n) {
  StreamSession s;
  const FieldSpec fields[] = {{"id", false, false, bind(s.id)}};
  if (auto e = read_record(n, "struct StreamSession", "struct StreamSession with 1 element", fields))
    return std::unexpected(*e);
  return s;
}
Result<StreamSession> StreamSession::deserialize_from_str(std::string_view text) {
  return read_from_text<StreamSession>(text);
}
Result<StreamSession> StreamSession::deserialize_from_slice(std::span<const std::uint8_t> b) {
  return read_from_text<StreamSession>(as_text(b));
}
Result<StreamSession> StreamSession::deserialize_from_value(const nlohmann::json& v) {
  return read_from_value<StreamSession>(v);
}

void StreamSession::serialize_entry(nlohmann::ordered_json& object, std::string_view key,
                                    const std::optional<StreamSession>& value) {
  nlohmann::ordered_json entry = nullptr;
  if (value) {
    entry = nlohmann::ordered_json::object();
    entry["id"] = value->id;
  }
  object[std::string(key)] = std::move(entry);
}

// ---- AVChannelRef ----

std::expected<AVChannelRef, JsonError> AVChannelRef::read_node(const JsonNode& n) {
  AVChannelRef c;
  const FieldSpec fields[] = {
      {"id", false, false, bind(c.id)},
      {"name", true, false, bind(c.name)},
  };
  // The short form shares the record name of the full channel record.
  if (auto e = read_record(n, "struct AVChannel", "struct AVChannel with 2 elements", fields))
    return std::unexpected(*e);
  return c;
}
Result<AVChannelRef> AVChannelRef::deserialize_from_str(std::string_view text) {
  return read_from_text<AVChannelRef>(text);
}
Result<AVChannelRef> AVChannelRef::deserialize_from_slice(std::span<const std::uint8_t> b) {
  return read_from_text<AVChannelRef>(as_text(b));
}
Result<AVChannelRef> AVChannelRef::deserialize_from_value(const nlohmann::json& v) {
  return read_from_value<AVChannelRef>(v);
}

void AVChannelRef::serialize_entry(nlohmann::ordered_json& object, std::string_view key,
                                   const std::optional<AVChannelRef>& value) {
  nlohmann::ordered_json entry = nullptr;
  if (value) {
    entry = nlohmann::ordered_json::object();
    entry["id"] = value->id;
    entry["name"] = optional_value(value->name);
  }
  object[std::string(key)] = std::move(entry);
}

// ---- AgentDetails / AgentDetailsRaw ----

namespace {

enum class KeyStyle { camel, snake };

struct Keys {
  std::string_view camel;
  std::string_view snake;
};

// Declaration order; the snake_case key is also the field name.
constexpr std::array<Keys, 23> kDetailKeys{{
    {"id", "id"},
    {"name", "name"},
    {"isActive", "is_active"},
    {"isConnected", "is_connected"},
    {"isStreaming", "is_streaming"},
    {"isAudioEnabled", "is_audio_enabled"},
    {"isVideoEnabled", "is_video_enabled"},
    {"isSpeakerEnabled", "is_speaker_enabled"},
    {"isMuted", "is_muted"},
    {"clientType", "client_type"},
    {"clientBrowserName", "client_browser_name"},
    {"clientBrowserVersion", "client_browser_version"},
    {"clientOS", "client_os"},
    {"clientNetwork", "client_network"},
    {"currentAudioDeviceName", "current_audio_device_name"},
    {"currentVideoDeviceName", "current_video_device_name"},
    {"currentSpeakerDeviceName", "current_speaker_device_name"},
    {"tenant", "tenant"},
    {"currentEventOccurrence", "current_event_occurrence"},
    {"avChannel", "av_channel"},
    {"lkRoomName", "lk_room_name"},
    {"lkParticipantIdentity", "lk_participant_identity"},
    {"lkParticipantName", "lk_participant_name"},
}};

std::string_view key_of(std::size_t i, KeyStyle style) {
  return style == KeyStyle::camel ? kDetailKeys[i].camel : kDetailKeys[i].snake;
}

// The backend's form requires `id` and `tenant`, lets the flags default and
// the rest be absent; the stored form defaults every field, so that an old or
// partial saved record still reads.
ReadStatus read_details(const JsonNode& n, AgentDetailsFields& d, KeyStyle style) {
  const bool raw = style == KeyStyle::snake;
  std::size_t k = 0;
  auto required = [&](auto fn) { return FieldSpec{key_of(k++, style), false, raw, fn}; };
  auto optional = [&](auto fn) { return FieldSpec{key_of(k++, style), true, raw, fn}; };
  auto flag = [&](bool& b) { return FieldSpec{key_of(k++, style), false, true, bind(b)}; };
  const FieldSpec fields[] = {
      required(bind(d.id)),
      optional(bind(d.name)),
      flag(d.is_active),
      flag(d.is_connected),
      flag(d.is_streaming),
      flag(d.is_audio_enabled),
      flag(d.is_video_enabled),
      flag(d.is_speaker_enabled),
      flag(d.is_muted),
      optional(bind(d.client_type)),
      optional(bind(d.client_browser_name)),
      optional(bind(d.client_browser_version)),
      optional(bind(d.client_os)),
      optional(bind(d.client_network)),
      optional(bind(d.current_audio_device_name)),
      optional(bind(d.current_video_device_name)),
      optional(bind(d.current_speaker_device_name)),
      required(bind_record(d.tenant)),
      optional(bind_record(d.current_event_occurrence)),
      optional(bind_record(d.av_channel)),
      optional(bind(d.lk_room_name)),
      optional(bind(d.lk_participant_identity)),
      optional(bind(d.lk_participant_name)),
  };
  if (raw) return read_record(n, "struct AgentDetailsRaw", "struct AgentDetailsRaw with 23 elements", fields);
  return read_record(n, "struct AgentDetails", "struct AgentDetails with 23 elements", fields);
}

void write_details(nlohmann::ordered_json& object, const AgentDetailsFields& d, KeyStyle style) {
  using J = nlohmann::ordered_json;
  J o = J::object();
  std::size_t k = 0;
  auto key = [&]() { return std::string(key_of(k++, style)); };
  o[key()] = d.id;
  o[key()] = optional_value(d.name);
  o[key()] = d.is_active;
  o[key()] = d.is_connected;
  o[key()] = d.is_streaming;
  o[key()] = d.is_audio_enabled;
  o[key()] = d.is_video_enabled;
  o[key()] = d.is_speaker_enabled;
  o[key()] = d.is_muted;
  o[key()] = optional_value(d.client_type);
  o[key()] = optional_value(d.client_browser_name);
  o[key()] = optional_value(d.client_browser_version);
  o[key()] = optional_value(d.client_os);
  o[key()] = optional_value(d.client_network);
  o[key()] = optional_value(d.current_audio_device_name);
  o[key()] = optional_value(d.current_video_device_name);
  o[key()] = optional_value(d.current_speaker_device_name);
  ++k;
  d.tenant.serialize_entry(o);
  StreamSession::serialize_entry(o, key(), d.current_event_occurrence);
  AVChannelRef::serialize_entry(o, key(), d.av_channel);
  o[key()] = optional_value(d.lk_room_name);
  o[key()] = optional_value(d.lk_participant_identity);
  o[key()] = optional_value(d.lk_participant_name);
  object["agent_details"] = std::move(o);
}

std::string debug_text(const std::optional<std::string>& v) { return v ? fmt::format("Some({:?})", *v) : "None"; }

}  // namespace

std::expected<AgentDetails, JsonError> AgentDetails::read_node(const JsonNode& n) {
  AgentDetails d;
  if (auto e = read_details(n, d, KeyStyle::camel)) return std::unexpected(*e);
  return d;
}
Result<AgentDetails> AgentDetails::deserialize_from_str(std::string_view text) {
  return read_from_text<AgentDetails>(text);
}
void AgentDetails::serialize_entry(nlohmann::ordered_json& object) const {
  write_details(object, *this, KeyStyle::camel);
}

std::string AgentDetails::to_debug_string() const {
  std::string out = fmt::format("AgentDetails {{ id: {:?}, name: {}", id, debug_text(name));
  const std::pair<const char*, bool> flags[] = {
      {"is_active", is_active},
      {"is_connected", is_connected},
      {"is_streaming", is_streaming},
      {"is_audio_enabled", is_audio_enabled},
      {"is_video_enabled", is_video_enabled},
      {"is_speaker_enabled", is_speaker_enabled},
      {"is_muted", is_muted},
  };
  for (const auto& [k, v] : flags) out += fmt::format(", {}: {}", k, v);
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"client_type", &client_type},
      {"client_browser_name", &client_browser_name},
      {"client_browser_version", &client_browser_version},
      {"client_os", &client_os},
      {"client_network", &client_network},
      {"current_audio_device_name", &current_audio_device_name},
      {"current_video_device_name", &current_video_device_name},
      {"current_speaker_device_name", &current_speaker_device_name},
  };
  for (const auto& [k, v] : texts) out += fmt::format(", {}: {}", k, debug_text(*v));
  out += fmt::format(", tenant: Tenant {{ id: {:?}, name: {:?} }}", tenant.id, tenant.name);
  out += ", current_event_occurrence: ";
  out += current_event_occurrence ? fmt::format("Some(StreamSession {{ id: {:?} }})", current_event_occurrence->id)
                                  : std::string("None");
  out += ", av_channel: ";
  out += av_channel
             ? fmt::format("Some(AVChannel {{ id: {:?}, name: {} }})", av_channel->id, debug_text(av_channel->name))
             : std::string("None");
  out += fmt::format(", lk_room_name: {}, lk_participant_identity: {}, lk_participant_name: {} }}",
                     debug_text(lk_room_name), debug_text(lk_participant_identity), debug_text(lk_participant_name));
  return out;
}

AgentDetailsRaw AgentDetails::to_raw() const {
  AgentDetailsRaw r;
  static_cast<AgentDetailsFields&>(r) = *this;
  return r;
}

std::expected<AgentDetailsRaw, JsonError> AgentDetailsRaw::read_node(const JsonNode& n) {
  AgentDetailsRaw d;
  if (auto e = read_details(n, d, KeyStyle::snake)) return std::unexpected(*e);
  return d;
}
Result<AgentDetailsRaw> AgentDetailsRaw::deserialize_from_str(std::string_view text) {
  return read_from_text<AgentDetailsRaw>(text);
}
Result<AgentDetailsRaw> AgentDetailsRaw::deserialize_from_slice(std::span<const std::uint8_t> b) {
  return read_from_text<AgentDetailsRaw>(as_text(b));
}
Result<AgentDetailsRaw> AgentDetailsRaw::deserialize_from_value(const nlohmann::json& v) {
  return read_from_value<AgentDetailsRaw>(v);
}
void AgentDetailsRaw::serialize_entry(nlohmann::ordered_json& object) const {
  write_details(object, *this, KeyStyle::snake);
}

AgentDetails AgentDetailsRaw::to_details() const {
  AgentDetails d;
  static_cast<AgentDetailsFields&>(d) = *this;
  return d;
}

}  // namespace tl::core
