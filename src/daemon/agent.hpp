#pragma once
// The long-running agent: ownership lock, both local sockets, PID file, the
// LiveKit manager thread, the socket worker thread and the six daemon tasks,
// started in one fixed order and taken down in another (docs/daemon.md).
//
// Threading: start and stop are awaited from one task, start once; the
// destructor may run on any thread that is not one of the agent's own and
// releases what a missing or failed stop left, each wait bounded.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/live_kit_limits.hpp"
#include "audio/live_kit_room.hpp"
#include "base/expected.hpp"
#include "base/failure.hpp"
#include "core/config/config_manager.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/agent_loop.hpp"
#include "daemon/command_server.hpp"
#include "daemon/connect_supervisor.hpp"
#include "daemon/socket_connection.hpp"
#include "daemon/socket_worker.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/task_group.hpp"
#include "platform/audio_io/audio_host.hpp"

namespace tl::audio {
class AudioController;
class AudioManager;
}  // namespace tl::audio

namespace tl::daemon {

struct EngineLink;

struct AgentLimits {
  async::Clock::duration heartbeat = kHeartbeatPeriod;
  std::chrono::milliseconds presence_ping{10000};
  SocketIoLimits socket_io;
  CommandServerLimits command;
  audio::LiveKitLimits livekit;
  std::chrono::milliseconds engine_report{250};
  // Stop: each of the agent loop and the two servers after its
  // cancellation; the three socket tasks after theirs, then the worker's
  // exit report.
  async::Clock::duration local_tasks = std::chrono::seconds(5);
  async::Clock::duration socket_tasks = std::chrono::seconds(5);
  async::Clock::duration worker_exit = std::chrono::seconds(5);
  // Teardown: what the publish tasks get once the link is down, and how long
  // the LiveKit manager thread may take to close its room before the process
  // stops waiting for it.
  async::Clock::duration publishes = std::chrono::seconds(2);
  std::chrono::steady_clock::duration manager_thread = std::chrono::seconds(15);
};

struct AgentSetup {
  // The agent's live state, made by `run`: loaded from the saved session at
  // start and shared by every task, the Engine link and the LiveKit manager.
  std::shared_ptr<core::LiveAgentState> live;
  core::ConfigManager config;
  // The home-based agent directory: checked and locked, and where the PID
  // file goes.
  std::filesystem::path agent_dir;
  // API base URL + "/socket.io/".
  std::string engine_url;
  std::shared_ptr<audio::RoomConnector> rooms;
  std::shared_ptr<audio_io::AudioHost> audio_host;
  SocketClientSettings socket_client;
  AgentLimits limits;
  // How the socket worker opens a connection; empty: the Socket.IO client
  // with `socket_client`.
  SocketConnector socket_connector;
};

// A named daemon task, for the stop sequence's log and its cleanup report.
// The agent's task group owns the task; the handle stops it in its turn.
struct AgentTask {
  std::string name;
  async::JoinHandle<void> handle;
};

// Cancels each task in order and waits up to `limit` for its end; those
// still running then are named in the log, left to the end of the process
// and returned.
boost::asio::awaitable<std::vector<std::string>> stop_tasks(std::vector<AgentTask> tasks, async::Clock::duration limit);

// Stop of the Socket.IO side: stopping flag, worker shutdown, the tasks
// cancelled and awaited in order under one deadline, then the worker's exit
// report. The first cleanup failure, if any.
boost::asio::awaitable<std::optional<Failure>> stop_socket_side(SocketIoManager& manager, std::vector<AgentTask> tasks,
                                                                async::Watch<WorkerExit>::Receiver worker_exit,
                                                                async::Clock::duration task_limit,
                                                                async::Clock::duration exit_limit);

class Agent {
 public:
  explicit Agent(AgentSetup setup);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // A start that fails before its threads are created leaves nothing behind
  // but a PID file already written.
  boost::asio::awaitable<Result<>> start();
  // Fails with "Agent stopped with incomplete Socket.IO cleanup" (the first
  // cleanup failure as cause); the run state is reset and the lock released
  // either way. Does not wait for the room to close.
  boost::asio::awaitable<Result<>> stop();

  const std::shared_ptr<AgentRunStateCell>& run_state() const { return state_; }

 private:
  Result<> start_threads_and_tasks(const boost::asio::any_io_executor& ex);
  void release_threads();

  AgentSetup setup_;
  std::shared_ptr<AgentRunStateCell> state_ = std::make_shared<AgentRunStateCell>();
  // Every long-lived task of the daemon; the stop takes them down in order,
  // each step within its limit, and the group's going aborts what is left.
  std::unique_ptr<async::TaskGroup> group_;
  std::vector<AgentTask> tasks_;  // status server, command server
  std::optional<AgentTask> loop_;
  std::shared_ptr<audio::AudioManager> audio_manager_;
  std::shared_ptr<audio::AudioController> controller_;
  std::shared_ptr<SocketIoManager> socket_manager_;
  std::vector<AgentTask> socket_tasks_;
  std::shared_ptr<EngineLink> link_;
  std::shared_ptr<const DaemonLock> daemon_lock_;
};

}  // namespace tl::daemon
