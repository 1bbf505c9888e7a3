#pragma once
// The daemon's slow housekeeping: on every tick (the first at once, missed
// ones back to back) it runs the Engine link's connection step under the
// shared connect lock, records the outcome in the run state, and asks the
// Engine to re-check streams when the live AV channel changed while the link
// is up.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/connect_supervisor.hpp"
#include "platform/async/clock.hpp"

namespace tl::daemon {

// What the daemon knows about its own run; one per agent.
struct AgentRunState {
  bool running = false;
  std::optional<std::chrono::system_clock::time_point> started_at;
  std::optional<std::chrono::system_clock::time_point> last_heartbeat;
  bool socket_connected = false;
  std::optional<std::string> last_error;
};

// Held only for copies and assignments, never across a wait.
class AgentRunStateCell {
 public:
  AgentRunState get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }

 private:
  mutable std::mutex mutex_;
  AgentRunState state_;
};

inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// The "AV channel changed" line, ids in their debug form (None / Some("id")).
std::string channel_change_line(const std::optional<std::string>& previous, const std::optional<std::string>& next);

// Runs until cancelled. `manager` may be empty (no Engine link): the
// heartbeat then only stamps the run state. `live` is the agent's live
// state, whose channel the loop follows.
boost::asio::awaitable<void> run_agent_loop(std::shared_ptr<AgentRunStateCell> state,
                                            std::shared_ptr<core::LiveAgentState> live,
                                            std::shared_ptr<SocketIoManager> manager,
                                            async::Clock::duration period = kHeartbeatPeriod);

}  // namespace tl::daemon
