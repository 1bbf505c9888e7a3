#include "daemon/saved_session.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/config/agent_config.hpp"
#include "core/state/cli_agent_state_store.hpp"

namespace tl::daemon {

Result<core::AgentState> load_saved_socket_session(const std::filesystem::path& config_path) {
  std::ifstream in(config_path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return fail(Failure::context("Cannot read saved socket credentials; sign in again", ec));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("Cannot read saved socket credentials; sign in again");
  auto config = core::AgentConfig::deserialize(text.str());
  if (!config) return fail("Saved socket credentials are invalid; sign in again");
  if (!config->agent_state) return fail("No saved socket credentials; sign in first");
  core::AgentState state = core::from_agent_state_raw(*config->agent_state);
  state.revision = 0;
  return state;
}

std::optional<std::uint64_t> unix_time_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool saved_session_usable(const core::AgentState& saved, std::uint64_t now) {
  return saved.is_session_valid && !saved.session_token.empty() &&
         (saved.session_expire_at == 0 || saved.session_expire_at > now);
}

Reconciled reconcile_saved_session(const core::AgentState& live, const std::optional<core::AgentState>& saved,
                                   std::optional<std::uint64_t> now) {
  Reconciled r;
  r.old = live;
  bool usable = saved && saved_session_usable(*saved, now.value_or(0));
  r.next = usable ? *saved : core::AgentState::take(live);
  r.token_or_validity_changed =
      r.next.session_token != live.session_token || r.next.is_session_valid != live.is_session_valid;
  core::AgentState::advance_revision(live, r.next);
  return r;
}

}  // namespace tl::daemon
