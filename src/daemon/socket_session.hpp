#pragma once
// The identity of one connection attempt to the Engine. Clones share the
// cancellation token and the three cells; two sessions are the same
// connection when they share the same `connected` cell. Cancellation is
// final.
//
// Threading: every member is safe from any thread (the socket worker, the
// Socket.IO client's I/O thread and the main runtime all touch sessions).

#include <atomic>
#include <memory>
#include <string>

#include "core/state/agent_state.hpp"
#include "platform/async/cancel_token.hpp"
#include "platform/async/notify.hpp"

namespace tl::daemon {

struct SocketSession {
  std::string token;
  async::CancelToken cancel;
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> auth_rejected = std::make_shared<std::atomic<bool>>(false);
  // Raised (to every waiter) whenever one of the above changes.
  std::shared_ptr<async::Notify> changed = std::make_shared<async::Notify>();

  static SocketSession create(std::string token);

  bool is_cancelled() const { return cancel.is_cancelled(); }
  bool same_connection(const SocketSession& other) const { return connected == other.connected; }
  // Cancels, clears `connected` and raises `changed`.
  void end() const;
  void set_connected(bool value) const;

  // Not cancelled, the state's session valid, and this token non-empty and
  // byte for byte the state's.
  bool matches_state(const core::AgentState& state) const;
};

}  // namespace tl::daemon
