#pragma once
// Every Engine event is handled under a guard tied to the saved session: the
// handler runs as its own task once a first fresh check has passed; then
// the guard checks each read of the saved session that the link's watch
// publishes while the handler runs (every check period), and acts at once
// when the connection is cancelled. A handler whose session has gone is
// aborted (or never started) and its connection abandoned.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "core/state/live_agent_state.hpp"
#include "daemon/saved_session_watch.hpp"
#include "daemon/socket_event.hpp"
#include "daemon/socket_transport.hpp"

namespace tl::daemon {

// The read is valid, unexpired and matches the session, and so does a
// snapshot of `live`.
boost::asio::awaitable<bool> session_still_valid(core::LiveAgentState& live, const SavedSessionWatch::Read& read,
                                                 SocketSession session);
// The same against a fresh read of the saved session.
boost::asio::awaitable<bool> socket_session_still_valid(core::LiveAgentState& live, SavedSessionWatch& saved,
                                                        SocketSession session);

using SocketDispatch = std::function<boost::asio::awaitable<void>(SocketEvent)>;

struct EventGuardContext {
  // The agent's live state, which an event's session must still match.
  std::shared_ptr<core::LiveAgentState> live;
  // Fed by the connection supervisor; the guards only wait for its reads.
  std::shared_ptr<SavedSessionWatch> saved;
  SocketTransport* transport = nullptr;
};

// Drops the event when its session is no longer current (the connection
// is left alone); otherwise runs `dispatch` under the guard until it ends.
boost::asio::awaitable<void> socket_session_loop(EventGuardContext ctx, SocketEvent event, SocketDispatch dispatch);

}  // namespace tl::daemon
