#pragma once
// The agent state store of the command-line agent: the saved session
// `agent_state` of the configuration file.

#include "core/config/config_manager.hpp"
#include "core/state/agent_state_store.hpp"

namespace tl::core {

class CliAgentStateStore : public AgentStateStore {
 public:
  explicit CliAgentStateStore(ConfigManager config) : config_(std::move(config)) {}

  // Locked update of the file; failures read "Failed to save agent state: "
  // followed by the step's own message.
  boost::asio::awaitable<Result<>> save_state(const AgentState& state) override;
  // The same locked update, with the file's saved session read and compared
  // after the file lock is taken.
  boost::asio::awaitable<Result<bool>> save_state_if_session(const AgentState& state,
                                                             const std::string& token) override;
  // Reads the file directly, without any lock; a file that cannot be read or
  // parsed means nothing is saved.
  boost::asio::awaitable<Result<std::optional<AgentState>>> load_state() override;

 private:
  ConfigManager config_;
};

}  // namespace tl::core
