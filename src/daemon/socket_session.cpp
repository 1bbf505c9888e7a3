#include "daemon/socket_session.hpp"

namespace tl::daemon {

SocketSession SocketSession::create(std::string token) {
  SocketSession s;
  s.token = std::move(token);
  return s;
}

void SocketSession::end() const {
  cancel.cancel();
  connected->store(false);
  changed->notify_waiters();
}

void SocketSession::set_connected(bool value) const {
  connected->store(value);
  changed->notify_waiters();
}

bool SocketSession::matches_state(const core::AgentState& state) const {
  return !is_cancelled() && state.is_session_valid && !token.empty() && token == state.session_token;
}

}  // namespace tl::daemon
