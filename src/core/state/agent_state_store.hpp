#pragma once
// Where the live state survives restarts. Failures are user-facing texts.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "base/failure.hpp"
#include "core/state/agent_state.hpp"

namespace tl::core {

class AgentStateStore {
 public:
  virtual ~AgentStateStore() = default;
  virtual boost::asio::awaitable<Result<>> save_state(const AgentState& state) = 0;
  // Saves `state` only while the saved session is valid and still carries
  // `token`, checked and replaced under the store's own locks, so that a
  // sign-in saved meanwhile (by another process too) is never overwritten.
  // False when the saved session had moved on and nothing was written.
  virtual boost::asio::awaitable<Result<bool>> save_state_if_session(const AgentState& state,
                                                                     const std::string& token) = 0;
  // Absent when nothing is saved.
  virtual boost::asio::awaitable<Result<std::optional<AgentState>>> load_state() = 0;
};

}  // namespace tl::core
