#include "core/records/agent_state_raw.hpp"

#include <nlohmann/json.hpp>

#include "core/records/json_write.hpp"
#include "core/records/record_reader.hpp"

namespace tl::core {
namespace {

struct OptionalState {
  std::optional<AgentStateRaw> state;
  static std::expected<OptionalState, JsonError> read_node(const JsonNode& n) {
    auto r = AgentStateRaw::read_optional_node(n);
    if (!r) return std::unexpected(r.error());
    return OptionalState{std::move(*r)};
  }
};

Result<std::optional<AgentStateRaw>> unwrap(Result<OptionalState> r) {
  if (!r) return std::unexpected(r.error());
  return std::move(r->state);
}

}  // namespace

std::expected<AgentStateRaw, JsonError> AgentStateRaw::read_node(const JsonNode& n) {
  AgentStateRaw s;
  // Every field takes its default when missing, so an older or partial saved
  // session still reads.
  const FieldSpec fields[] = {
      {"session_token", false, true, bind(s.session_token)},
      {"session_expire_at", false, true, bind(s.session_expire_at)},
      {"session_authenticated_at", false, true, bind(s.session_authenticated_at)},
      {"is_session_valid", false, true, bind(s.is_session_valid)},
      {"av_channel_id", true, true, bind(s.av_channel_id)},
      {"agent_details", false, true, bind_record(s.agent_details)},
      {"avs", false, true, bind_list(s.avs)},
      {"force_mono", true, true, bind(s.force_mono)},
      {"avs_last_fetched", true, true, bind(s.avs_last_fetched)},
  };
  if (auto e = read_record(n, "struct AgentStateRaw", "struct AgentStateRaw with 9 elements", fields))
    return std::unexpected(*e);
  return s;
}

std::expected<std::optional<AgentStateRaw>, JsonError> AgentStateRaw::read_optional_node(const JsonNode& n) {
  if (n.kind == JsonNode::Kind::null) return std::optional<AgentStateRaw>{};
  auto r = read_node(n);
  if (!r) return std::unexpected(r.error());
  return std::optional<AgentStateRaw>(std::move(*r));
}

Result<std::optional<AgentStateRaw>> AgentStateRaw::deserialize_from_str(std::string_view text) {
  return unwrap(read_from_text<OptionalState>(text));
}
Result<std::optional<AgentStateRaw>> AgentStateRaw::deserialize_from_slice(std::span<const std::uint8_t> b) {
  return unwrap(read_from_text<OptionalState>(as_text(b)));
}
Result<AgentStateRaw> AgentStateRaw::deserialize_from_value(const nlohmann::json& value) {
  return read_from_value<AgentStateRaw>(value);
}

nlohmann::ordered_json AgentStateRaw::serialize_force_mono(const std::optional<bool>& value) {
  return optional_value(value);
}
nlohmann::ordered_json AgentStateRaw::serialize_avs_last_fetched(const std::optional<std::uint64_t>& value) {
  return optional_value(value);
}

nlohmann::ordered_json AgentStateRaw::to_ordered() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["session_token"] = session_token;
  o["session_expire_at"] = session_expire_at;
  o["session_authenticated_at"] = session_authenticated_at;
  o["is_session_valid"] = is_session_valid;
  o["av_channel_id"] = optional_value(av_channel_id);
  agent_details.serialize_entry(o);
  AVChannel::serialize_list_entry(o, avs);
  o["force_mono"] = serialize_force_mono(force_mono);
  o["avs_last_fetched"] = serialize_avs_last_fetched(avs_last_fetched);
  return o;
}

Result<nlohmann::json> AgentStateRaw::to_value() const { return nlohmann::json(to_ordered()); }

}  // namespace tl::core
