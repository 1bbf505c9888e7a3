#pragma once
// The saved sign-in as the Engine link follows it: read straight from the
// configuration file (no configuration lock: the file is replaced
// atomically, so a reader sees it whole before or whole after), and the live
// state reconciled with it.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/failure.hpp"
#include "core/state/agent_state.hpp"

namespace tl::daemon {

// The `agent_state` entry of the file with revision 0. Fails with "Cannot
// read saved socket credentials; sign in again", "Saved socket credentials
// are invalid; sign in again" or "No saved socket credentials; sign in first".
Result<core::AgentState> load_saved_socket_session(const std::filesystem::path& config_path);

// Wall-clock seconds since 1970; nothing before 1970.
std::optional<std::uint64_t> unix_time_secs();

// Valid, with a token, and not expired at `now` (an expiry of 0 never ends).
bool saved_session_usable(const core::AgentState& saved, std::uint64_t now);

struct Reconciled {
  core::AgentState next;
  core::AgentState old;
  bool token_or_validity_changed = false;
};

// The next live state: the saved session when usable, else the signed-out
// form of the live one; the revision rises when token, validity or channel
// changed.
Reconciled reconcile_saved_session(const core::AgentState& live, const std::optional<core::AgentState>& saved,
                                   std::optional<std::uint64_t> now);

}  // namespace tl::daemon
