#include "commands/logout.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"

namespace asio = boost::asio;

namespace tl::commands {

asio::awaitable<Result<>> run_logout(core::ConfigManager config) {
  log::info(log::target::auth, "Logging out...");

  // Saving keeps the live state's mono preference, and this process never
  // loaded one: without this the saved preference would be lost with the
  // session, though it belongs to the machine, not to the sign-in.
  const core::AgentConfig saved = config.load();
  const std::optional<bool> saved_mono = saved.agent_state ? saved.agent_state->force_mono : std::nullopt;
  core::LiveAgentState live;
  {
    auto guard = co_await live.lock.write();
    if (!live.value.force_mono) live.value.force_mono = saved_mono;
  }

  core::AgentState next = co_await live.snapshot();
  next.session_token.clear();
  next.session_expire_at = 0;
  next.session_authenticated_at = 0;
  next.is_session_valid = false;
  core::CliAgentStateStore store(config);
  auto save = live.save(std::move(next), store);
  auto done = co_await std::move(save);
  if (!done) co_return done;

  log::info(log::target::auth, "Successfully logged out");
  co_return Result<>{};
}

}  // namespace tl::commands
