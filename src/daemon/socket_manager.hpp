#pragma once
// The socket manager task: drains the event channel. The six stream and
// sound-check events run one at a time in arrival order (awaited before the
// next event is taken); every other event runs concurrently as a named task
// of the manager's task group, each under the event guard. What runs at once
// is bounded: a refresh-type event runs once per connection at a time with
// at most the newest one waiting behind it (it re-reads the backend, so the
// last state wins), and the other concurrent events share a pool of
// `handlers` slots; with the pool full, events wait in their bounded queue.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "daemon/engine_event_queue.hpp"
#include "daemon/event_guard.hpp"

namespace tl::daemon {

bool is_ordered_event(std::string_view name);

// Returns when the channel is closed and every handler it started has ended
// (the ones still running are aborted first). No handler failure ends it.
struct SocketManagerLimits {
  std::size_t handlers = 16;
};

boost::asio::awaitable<void> run_socket_manager(EventGuardContext ctx, SocketEventReceiver events,
                                                SocketDispatch dispatch, SocketManagerLimits limits = {});

}  // namespace tl::daemon
