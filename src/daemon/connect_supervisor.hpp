#pragma once
// The connection supervisor: every period it reconciles the live session
// with the one saved in the configuration file, stops audio and the link
// when the sign-in changed or ended, and (re)connects the Engine link for
// the saved token unless the Engine refused that very token before.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/failure.hpp"
#include "daemon/socket_io_manager.hpp"

namespace tl::daemon {

// One reconcile-and-connect cycle (connect_lock taken inside).
boost::asio::awaitable<Result<>> run_connect_cycle(SocketIoManager& manager);

// Runs a cycle every period, the first at once, and feeds the manager's
// saved-session watch meanwhile; never returns on its own.
boost::asio::awaitable<void> run_connect_supervisor(std::shared_ptr<SocketIoManager> manager);

}  // namespace tl::daemon
