#pragma once
// Where the live state survives restarts. Failures are user-facing texts.

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "base/failure.hpp"
#include "core/state/agent_state.hpp"

namespace tl::core {

class AgentStateStore {
 public:
  virtual ~AgentStateStore() = default;
  virtual boost::asio::awaitable<Result<>> save_state(const AgentState& state) = 0;
  // Absent when nothing is saved.
  virtual boost::asio::awaitable<Result<std::optional<AgentState>>> load_state() = 0;
};

}  // namespace tl::core
