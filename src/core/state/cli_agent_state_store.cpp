#include "core/state/cli_agent_state_store.hpp"

#include <nlohmann/json.hpp>

#include <functional>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace asio = boost::asio;

namespace tl::core {
namespace {

// The record as the file will hold it, checked by reading it back first.
Result<AgentStateRaw> saved_form(const AgentState& state) {
  AgentStateRaw raw = to_agent_state_raw(state);
  auto value = raw.to_value();
  if (!value) return fail("Failed to serialize agent state: " + value.error().message());
  auto checked = AgentStateRaw::deserialize_from_value(*value);
  if (!checked) return fail("Failed to save agent state: Invalid AgentStateRaw value");
  return std::move(*checked);
}

}  // namespace

asio::awaitable<Result<>> CliAgentStateStore::save_state(const AgentState& state) {
  log::debug(log::target::cli_types, "[CliAgentStateStore] Saving agent state to config...");
  auto record = saved_form(state);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // Named first: GCC 12 mishandles temporaries inside a co_await expression.
  std::function<Result<void>(AgentConfig&)> change = [record =
                                                          std::move(*record)](AgentConfig& config) -> Result<void> {
    config.agent_state = record;
    return {};
  };
  auto saved = co_await config_.async_locked_update(std::move(change));
  if (!saved) co_return fail("Failed to save agent state: " + saved.error().message());
  co_return Result<>{};
}

asio::awaitable<Result<bool>> CliAgentStateStore::save_state_if_session(const AgentState& state,
                                                                        const std::string& token) {
  log::debug(log::target::cli_types,
             "[CliAgentStateStore] Saving agent state to config if the session is unchanged...");
  auto record = saved_form(state);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // Set by the check once the file is locked and read; unset when the update
  // failed before it.
  std::optional<bool> current;
  std::function<Result<void>(AgentConfig&)> change =
      [&current, &token, record = std::move(*record)](AgentConfig& config) -> Result<void> {
    current = config.agent_state && config.agent_state->is_session_valid && !token.empty() &&
              config.agent_state->session_token == token;
    // A failure leaves the file and the in-memory copy untouched.
    if (!*current) return fail("Saved session changed");
    config.agent_state = record;
    return {};
  };
  auto saved = co_await config_.async_locked_update(std::move(change));
  if (current && !*current) co_return false;
  if (!saved) co_return fail("Failed to save agent state: " + saved.error().message());
  co_return true;
}

asio::awaitable<Result<std::optional<AgentState>>> CliAgentStateStore::load_state() {
  log::debug(log::target::cli_types, "[CliAgentStateStore] Loading agent state from config...");
  auto config = load_config_file(config_.path());
  if (!config || !config->agent_state) co_return std::optional<AgentState>{};
  auto value = config->agent_state->to_value();
  if (!value) co_return fail("Failed to deserialize agent state: " + value.error().message());
  auto raw = AgentStateRaw::deserialize_from_value(*value);
  if (!raw) co_return fail("Failed to deserialize agent state: " + raw.error().message());
  co_return std::optional<AgentState>(from_agent_state_raw(*raw));
}

}  // namespace tl::core
