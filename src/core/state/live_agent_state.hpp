#pragma once
// The one live AgentState of the process, behind an asynchronous
// reader-writer lock. Readers take snapshots and work on their copy; writers
// build the next state, set its revision with AgentState::advance_revision
// and replace the value under the write lock.

#include <boost/asio/awaitable.hpp>

#include "core/state/agent_state.hpp"
#include "platform/async/rw_lock.hpp"

namespace tl::core {

struct LiveAgentState {
  async::RwLock lock;
  AgentState value;  // guarded by `lock`
};

// Created empty on first use, never destroyed.
LiveAgentState& live_agent_state();

// A deep copy of the live state, taken under the read lock.
boost::asio::awaitable<AgentState> agent_state_snapshot();

}  // namespace tl::core
