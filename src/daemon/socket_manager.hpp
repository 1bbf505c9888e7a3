#pragma once
// The socket manager task: drains the event channel. The six stream and
// sound-check events run one at a time in arrival order (awaited before the
// next event is taken); every other event runs concurrently as a named task
// of the manager's task group. Each runs under the event guard.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "daemon/event_guard.hpp"

namespace tl::daemon {

bool is_ordered_event(std::string_view name);

// Returns when the channel is closed and every handler it started has ended
// (the ones still running are aborted first). No handler failure ends it.
boost::asio::awaitable<void> run_socket_manager(EventGuardContext ctx, async::Queue<SocketEvent>::Receiver events,
                                                SocketDispatch dispatch);

}  // namespace tl::daemon
