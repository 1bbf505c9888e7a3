#pragma once
// The socket worker thread's body: it alone holds the Socket.IO client,
// runs the commands queued for it, closes connections whose session was
// cancelled, and sends the agent's presence ping.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/socket_command.hpp"
#include "daemon/socket_connection.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/watch.hpp"

namespace tl::daemon {

// The worker's exit report: running until it ends.
struct WorkerExit {
  enum class State { running, stopped, failed } state = State::running;
  std::string error;  // failed only
};

// The current connection as the rest of the daemon sees it.
struct ConnectionSlot {
  std::mutex mutex;
  std::optional<SocketSession> session;  // under mutex
};

using SocketCommandChannel = async::Channel<SocketCommand>;

struct SocketWorkerContext {
  SocketCommandChannel::Receiver commands;
  std::chrono::milliseconds ping_interval{10000};
  SocketEventSender events;
  std::shared_ptr<std::atomic<bool>> stop;
  SocketConnector connector;
  std::shared_ptr<ConnectionSlot> slot;
  async::Watch<WorkerExit>::Sender exit;
};

// Runs until the stop flag is seen or every command sender is gone.
void run_socket_worker(SocketWorkerContext ctx);

}  // namespace tl::daemon
