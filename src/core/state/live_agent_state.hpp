#pragma once
// The live AgentState of one agent run (or of one command), behind an
// asynchronous reader-writer lock. `run` and each command that works on the
// session make one and pass it down; nothing reaches it any other way.
// Readers take snapshots and work on their copy; writers build the next
// state, set its revision with AgentState::advance_revision and replace the
// value under the write lock.
//
// Holders that may outlive their caller (the daemon's tasks, the LiveKit
// manager thread) share it through a std::shared_ptr.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/failure.hpp"
#include "core/state/agent_state.hpp"
#include "platform/async/rw_lock.hpp"

namespace tl::core {

class AgentStateStore;

struct LiveAgentState {
  LiveAgentState() = default;
  LiveAgentState(const LiveAgentState&) = delete;
  LiveAgentState& operator=(const LiveAgentState&) = delete;

  async::RwLock lock;
  AgentState value;  // guarded by `lock`

  // A deep copy of the value, taken under the read lock.
  boost::asio::awaitable<AgentState> snapshot();

  // Replaces the value with the store's saved state, if any.
  boost::asio::awaitable<Result<>> load_saved(AgentStateStore& store);
  // Persists `next` (with the live force_mono) and only then makes it the
  // value, all under the write lock: the live state never runs ahead of the
  // file.
  boost::asio::awaitable<Result<>> save(AgentState next, AgentStateStore& store);
  // Signs out the session `token` when it is still the live one and still
  // the saved one: under the write lock, the store re-reads what is saved
  // under its own locks and writes the signed-out state only then. False
  // (nothing changed) when either had moved on, say to a sign-in saved by
  // another process meanwhile.
  boost::asio::awaitable<Result<bool>> sign_out_if_current(std::string token, AgentStateStore& store);
};

}  // namespace tl::core
