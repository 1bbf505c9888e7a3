#pragma once
// Routes each Engine event to its handler through the Engine events table
// (engine_events.hpp).

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "daemon/engine_handlers.hpp"
#include "daemon/event_guard.hpp"

namespace tl::daemon {

boost::asio::awaitable<void> dispatch_socket_event(std::shared_ptr<EngineLink> link, SocketEvent event);

// The dispatch the socket manager runs under the guard.
SocketDispatch make_socket_dispatch(std::shared_ptr<EngineLink> link);

}  // namespace tl::daemon
