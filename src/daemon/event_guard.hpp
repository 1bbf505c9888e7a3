#pragma once
// Every Engine event is handled under a guard tied to the saved session: the
// handler runs as its own task once a first check has passed, and at most
// every check period (and at once when the connection is cancelled) the guard
// re-reads the saved session; a handler whose session has gone is aborted (or
// never started) and its connection abandoned.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>

#include "daemon/socket_event.hpp"
#include "daemon/socket_transport.hpp"

namespace tl::daemon {

// The saved session (read from the file, no lock) is valid, unexpired and
// matches the session, and so does a live snapshot.
boost::asio::awaitable<bool> socket_session_still_valid(std::filesystem::path config_path, SocketSession session);

using SocketDispatch = std::function<boost::asio::awaitable<void>(SocketEvent)>;

struct EventGuardContext {
  std::filesystem::path config_path;
  SocketTransport* transport = nullptr;
  std::chrono::milliseconds check_period{100};
};

// Drops the event when its session is no longer current (the connection
// is left alone); otherwise runs `dispatch` under the guard until it ends.
boost::asio::awaitable<void> socket_session_loop(EventGuardContext ctx, SocketEvent event, SocketDispatch dispatch);

}  // namespace tl::daemon
