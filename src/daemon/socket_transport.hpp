#pragma once
// The daemon's handle on the socket worker thread: commands go to the worker
// through a bounded channel of 64 (never waiting), the current connection is
// visible in a shared slot, and results come back in one-shot reply slots.
//
// Threading: every member may be used from any thread; connect and
// disconnect are awaited from a task on the main runtime.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/failure.hpp"
#include "core/state/agent_state.hpp"
#include "daemon/socket_worker.hpp"
#include "platform/async/mutex.hpp"

namespace tl::daemon {

class SocketTransport {
 public:
  // Starts the worker thread; fails when the thread cannot be started.
  static Result<std::shared_ptr<SocketTransport>> start(std::chrono::milliseconds ping_interval,
                                                        SocketConnector connector, EngineEventLimits limits = {});
  ~SocketTransport();  // shuts down and joins the worker
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  bool is_connected() const;
  bool is_current_session(const core::AgentState& state) const;
  // Cancels the session and wakes the worker, which closes its connection.
  // The slot is left as it is; a full or closed channel is ignored.
  void abandon_connection(const SocketSession& session) const;
  // Queues the event for the current connection; the caller never learns
  // whether the emit itself succeeded.
  Result<> emit_queued(const std::string& name, nlohmann::json payload) const;
  // Sets the stop flag, ends the slot's session and wakes the worker.
  void shutdown() const;

  // The receiver of the event channel, handed out once.
  std::optional<SocketEventReceiver> take_events();
  async::Watch<WorkerExit>::Receiver exit_report() const { return exit_; }

  // A connected session for the token: the current one when it is connected
  // with that token, otherwise a new connection (the old one is cancelled).
  boost::asio::awaitable<Result<SocketSession>> connect(std::string url, std::string token);
  // Takes the session out of the slot, ends it, and waits up to `limit` for
  // the worker to close the connection.
  boost::asio::awaitable<Result<>> disconnect(std::chrono::steady_clock::duration limit);

  // Joins the worker thread; call after shutdown (the destructor does both).
  void join_worker();
  // Lets go of a worker its owner will not wait for: the thread runs on to
  // its end on its own (it holds only what it was started with) and is
  // never joined.
  void abandon_worker();

 private:
  SocketTransport() = default;
  void wake() const;

  SocketCommandChannel::Sender commands_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ConnectionSlot> slot_ = std::make_shared<ConnectionSlot>();
  std::mutex events_mutex_;
  std::optional<SocketEventReceiver> events_;
  async::Mutex connect_lock_;
  async::Watch<WorkerExit>::Receiver exit_;
  std::thread worker_;
  friend class AttemptGuard;
};

}  // namespace tl::daemon
