#include "core/state/live_agent_state.hpp"

#include "core/state/agent_state_store.hpp"

namespace asio = boost::asio;

namespace tl::core {

asio::awaitable<AgentState> LiveAgentState::snapshot() {
  auto guard = co_await lock.read();
  co_return value;
}

asio::awaitable<Result<>> LiveAgentState::load_saved(AgentStateStore& store) {
  auto saved = co_await store.load_state();
  if (!saved) co_return std::unexpected(saved.error());
  if (!*saved) co_return Result<>{};
  auto guard = co_await lock.write();
  AgentState next = std::move(**saved);
  AgentState::advance_revision(value, next);
  value = std::move(next);
  co_return Result<>{};
}

asio::awaitable<Result<>> LiveAgentState::save(AgentState next, AgentStateStore& store) {
  auto guard = co_await lock.write();
  next.force_mono = value.force_mono;
  auto saved = co_await store.save_state(next);
  if (!saved) co_return saved;
  AgentState::advance_revision(value, next);
  value = std::move(next);
  co_return Result<>{};
}

asio::awaitable<Result<bool>> LiveAgentState::sign_out_if_current(std::string token, AgentStateStore& store) {
  auto guard = co_await lock.write();
  if (!value.is_session_valid || token.empty() || value.session_token != token) co_return false;
  AgentState next = AgentState::take(value);
  auto saved = co_await store.save_state_if_session(next, token);
  if (!saved || !*saved) co_return saved;
  AgentState::advance_revision(value, next);
  value = std::move(next);
  co_return true;
}

}  // namespace tl::core
