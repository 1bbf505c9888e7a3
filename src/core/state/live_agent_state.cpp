#include "core/state/live_agent_state.hpp"

#include "core/state/agent_state_store.hpp"

namespace asio = boost::asio;

namespace tl::core {

LiveAgentState& live_agent_state() {
  static LiveAgentState* instance = new LiveAgentState();
  return *instance;
}

asio::awaitable<AgentState> agent_state_snapshot() {
  LiveAgentState& live = live_agent_state();
  auto guard = co_await live.lock.read();
  co_return live.value;
}

asio::awaitable<Result<>> AgentState::load_saved(AgentStateStore& store) {
  auto saved = co_await store.load_state();
  if (!saved) co_return std::unexpected(saved.error());
  if (!*saved) co_return Result<>{};
  LiveAgentState& live = live_agent_state();
  auto guard = co_await live.lock.write();
  AgentState next = std::move(**saved);
  AgentState::advance_revision(live.value, next);
  live.value = std::move(next);
  co_return Result<>{};
}

asio::awaitable<Result<>> AgentState::save(AgentState next, AgentStateStore& store) {
  LiveAgentState& live = live_agent_state();
  auto guard = co_await live.lock.write();
  next.force_mono = live.value.force_mono;
  auto saved = co_await store.save_state(next);
  if (!saved) co_return saved;
  AgentState::advance_revision(live.value, next);
  live.value = std::move(next);
  co_return Result<>{};
}

asio::awaitable<Result<bool>> AgentState::sign_out_if_current(std::string token, AgentStateStore& store) {
  LiveAgentState& live = live_agent_state();
  auto guard = co_await live.lock.write();
  if (!live.value.is_session_valid || token.empty() || live.value.session_token != token) co_return false;
  AgentState next = AgentState::take(live.value);
  auto saved = co_await store.save_state_if_session(next, token);
  if (!saved || !*saved) co_return saved;
  AgentState::advance_revision(live.value, next);
  live.value = std::move(next);
  co_return true;
}

}  // namespace tl::core
