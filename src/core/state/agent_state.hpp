#pragma once
// The agent's live knowledge of its session: token and validity, the channel
// it serves, the backend's record of it and the cached channel list. The
// revision rises with every change of session identity (token, validity,
// channel), so readers can tell whether what they looked at is still current.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "core/records/agent_details.hpp"
#include "core/records/av_channel.hpp"

namespace tl::core {

struct AgentStateRaw;

struct AgentState {
  std::string session_token;
  std::uint32_t session_expire_at = 0;         // seconds since 1970; 0 when none
  std::uint32_t session_authenticated_at = 0;  // seconds since 1970; 0 when none
  bool is_session_valid = false;
  std::optional<std::string> av_channel_id;
  AgentDetails agent_details;
  std::vector<AVChannel> avs;
  std::optional<bool> force_mono;
  std::optional<std::uint64_t> avs_last_fetched;  // seconds since 1970
  std::uint64_t revision = 0;                     // in memory only

  bool is_signed_in() const { return is_session_valid && !session_token.empty(); }

  // Sets `next.revision` to `old.revision`, plus 1 when the session identity
  // changed between the two.
  static void advance_revision(const AgentState& old, AgentState& next);

  // The state with its session cleared; revision and force_mono kept.
  static AgentState take(AgentState state);

  // The nine keys and value forms of the stored record, except that the
  // agent details keep the backend's camelCase keys; the revision is left
  // out. For status reports only: the stored record cannot read it back.
  Result<nlohmann::json> to_value() const;

  bool operator==(const AgentState&) const = default;
};

// The saved form of a state (revision left out), and back (revision 0).
AgentStateRaw to_agent_state_raw(const AgentState& state);
AgentState from_agent_state_raw(const AgentStateRaw& raw);

// Absent when both states have the same revision and session identity, else
// "Session or channel changed; reopen the menu and try again".
std::optional<std::string> ensure_same_session(const AgentState& current, const AgentState& expected);

// Applies the backend's answer to an agent update to the live state (called
// under its write lock): the microphone and/or the channel. Absent on
// success, else the reason nothing changed. Persisting is the caller's.
std::optional<std::string> apply_agent_update(AgentState& live, const AgentState& expected, AgentDetails details,
                                              bool change_device, bool change_channel);

}  // namespace tl::core
