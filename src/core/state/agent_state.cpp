#include "core/state/agent_state.hpp"

#include <nlohmann/json.hpp>

#include "core/records/agent_state_raw.hpp"

namespace tl::core {

void AgentState::advance_revision(const AgentState& old, AgentState& next) {
  const bool changed = old.session_token != next.session_token || old.is_session_valid != next.is_session_valid ||
                       old.av_channel_id != next.av_channel_id;
  next.revision = old.revision + (changed ? 1 : 0);
}

Result<nlohmann::json> AgentState::to_value() const {
  nlohmann::ordered_json o = to_agent_state_raw(*this).to_ordered();
  // Replaces the snake_case entry in place, keeping the key order.
  agent_details.serialize_entry(o);
  return nlohmann::json(std::move(o));
}

namespace {

// What the live and the saved form hold alike; the agent details and the
// revision are each direction's own.
template <class From, class To>
void copy_common_fields(const From& from, To& to) {
  to.session_token = from.session_token;
  to.session_expire_at = from.session_expire_at;
  to.session_authenticated_at = from.session_authenticated_at;
  to.is_session_valid = from.is_session_valid;
  to.av_channel_id = from.av_channel_id;
  to.avs = from.avs;
  to.force_mono = from.force_mono;
  to.avs_last_fetched = from.avs_last_fetched;
}

}  // namespace

AgentStateRaw to_agent_state_raw(const AgentState& s) {
  AgentStateRaw raw;
  copy_common_fields(s, raw);
  raw.agent_details = s.agent_details.to_raw();
  return raw;
}

AgentState from_agent_state_raw(const AgentStateRaw& raw) {
  AgentState s;
  copy_common_fields(raw, s);
  s.agent_details = raw.agent_details.to_details();
  s.revision = 0;
  return s;
}

AgentState AgentState::take(AgentState state) {
  state.session_token.clear();
  state.session_expire_at = 0;
  state.session_authenticated_at = 0;
  state.is_session_valid = false;
  state.agent_details = AgentDetails{};
  state.av_channel_id.reset();
  state.avs.clear();
  state.avs_last_fetched.reset();
  return state;
}

std::optional<std::string> ensure_same_session(const AgentState& current, const AgentState& expected) {
  if (current.revision == expected.revision && current.session_token == expected.session_token &&
      current.is_session_valid == expected.is_session_valid && current.av_channel_id == expected.av_channel_id)
    return std::nullopt;
  return "Session or channel changed; reopen the menu and try again";
}

std::optional<std::string> apply_agent_update(AgentState& live, const AgentState& expected, AgentDetails details,
                                              bool change_device, bool change_channel) {
  if (auto changed = ensure_same_session(live, expected)) return changed;
  if (!live.is_signed_in()) return "Sign in before changing settings";
  const AgentState old = live;
  if (change_device) live.agent_details.current_audio_device_name = details.current_audio_device_name;
  if (change_channel) {
    live.av_channel_id = details.av_channel ? std::optional<std::string>(details.av_channel->id) : std::nullopt;
    live.agent_details.av_channel = details.av_channel;
  }
  AgentState::advance_revision(old, live);
  return std::nullopt;
}

}  // namespace tl::core
