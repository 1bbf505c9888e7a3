#include "core/auth/sign_in_session.hpp"

#include <chrono>
#include <functional>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/auth/token_claims.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/os/random_uuid.hpp"

namespace asio = boost::asio;

namespace tl::core {
namespace {
constexpr std::uint64_t kDefaultSessionSeconds = 31'536'000;  // 365 days

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

asio::awaitable<Result<std::string>> ensure_client_id(const ConfigManager& config) {
  AgentConfig current = co_await config.async_load();
  if (current.agent.client_id) {
    log::debug(log::target::auth, "Using existing client ID: {}", *current.agent.client_id);
    co_return *current.agent.client_id;
  }
  std::string id = os::random_uuid_v4();
  log::info(log::target::auth, "Generated new client ID: {}", id);
  ConfigManager writer = config;
  // Named first: GCC 12 mishandles temporaries inside a co_await expression.
  std::function<Result<void>(AgentConfig&)> change = [id](AgentConfig& fresh) -> Result<void> {
    fresh.agent.client_id = id;
    return {};
  };
  auto saved = co_await writer.async_locked_update(std::move(change));
  if (!saved) co_return std::unexpected(saved.error());
  co_return id;
}

asio::awaitable<Result<>> save_auth_state(LiveAgentState& live, const ConfigManager& config, std::string token,
                                          std::optional<std::uint64_t> expires_at,
                                          std::optional<std::uint64_t> authenticated_at) {
  log::debug(log::target::auth, "Saving authenticated agent state");
  const std::uint64_t auth_time = authenticated_at.value_or(now_seconds());
  std::uint64_t expiry = 0;
  if (expires_at) {
    expiry = *expires_at;
  } else if (auto claim = token_expiry_claim(token)) {
    expiry = *claim;
  } else {
    expiry = auth_time + kDefaultSessionSeconds;
  }
  if (token.empty()) {
    log::warn(log::target::auth, "Not saving agent state because token is empty");
    co_return Result<>{};
  }
  AgentState next = co_await live.snapshot();
  next.session_token = std::move(token);
  next.is_session_valid = true;
  // The saved times are 32-bit; an expiry beyond that is clamped, not wrapped
  // to a date in 1970.
  next.session_expire_at = static_cast<std::uint32_t>(std::min<std::uint64_t>(expiry, UINT32_MAX));
  next.session_authenticated_at = static_cast<std::uint32_t>(std::min<std::uint64_t>(auth_time, UINT32_MAX));
  CliAgentStateStore store(config);
  auto saved = co_await live.save(std::move(next), store);
  if (!saved) co_return saved;
  log::info(log::target::auth,
            "Successfully saved authentication token and agent state. The agent will detect this and connect "
            "automatically.");
  co_return Result<>{};
}

// A plain function, not a coroutine: the absent times are built here rather
// than as temporaries of the caller's co_await expression.
asio::awaitable<Result<>> save_auth_state(LiveAgentState& live, const ConfigManager& config, std::string token) {
  std::optional<std::uint64_t> none;
  return save_auth_state(live, config, std::move(token), none, none);
}

}  // namespace tl::core
