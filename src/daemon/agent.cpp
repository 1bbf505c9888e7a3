#include "daemon/agent.hpp"

#include <boost/asio/this_coro.hpp>
#include <unistd.h>

#include "audio/audio_controller.hpp"
#include "audio/audio_manager.hpp"
#include "audio/capture_start.hpp"
#include "audio/cli_live_kit_hooks.hpp"
#include "base/keep_until_exit.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/daemon_lock.hpp"
#include "daemon/engine_handlers.hpp"
#include "daemon/engine_report.hpp"
#include "daemon/event_dispatch.hpp"
#include "daemon/pid_file.hpp"
#include "daemon/socket_manager.hpp"
#include "daemon/status_server.hpp"
#include "platform/async/race.hpp"

namespace tl::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The socket side outlives a stop that could not finish; its worker, if it is
// still going, ends on its own, with nobody to join it.
void keep_socket_side_until_exit(const std::shared_ptr<SocketIoManager>& manager) {
  manager->transport->abandon_worker();
  keep_until_exit(manager);
}

template <class T>
AgentTask spawn_task(async::TaskGroup& group, std::string name, asio::awaitable<T> body) {
  auto handle = group.spawn_joinable(name, std::move(body));
  return AgentTask{std::move(name), std::move(handle)};
}

// The worker's exit report; none when it went away without one.
asio::awaitable<std::optional<WorkerExit>> await_worker_exit(async::Watch<WorkerExit>::Receiver exit) {
  for (;;) {
    WorkerExit now = exit.get_and_mark_seen();
    if (now.state != WorkerExit::State::running) co_return now;
    if (!co_await exit.changed()) {
      now = exit.get();
      if (now.state != WorkerExit::State::running) co_return now;
      co_return std::nullopt;
    }
  }
}

}  // namespace

asio::awaitable<std::optional<Failure>> stop_socket_side(SocketIoManager& manager, std::vector<AgentTask> tasks,
                                                         async::Watch<WorkerExit>::Receiver worker_exit,
                                                         async::Clock::duration task_limit,
                                                         async::Clock::duration exit_limit) {
  manager.stopping.store(true);
  manager.transport->shutdown();
  for (auto& t : tasks) t.handle.abort();

  std::optional<Failure> cleanup;
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = async::now(ex) + task_limit;
  for (auto& t : tasks) {
    const auto left = std::max<async::Clock::duration>(deadline - async::now(ex), async::Clock::duration::zero());
    auto joined = co_await async::with_timeout(left, t.handle.join());
    if (!joined) {
      log::warn(log::target::agent, "Socket task {} did not end after cancellation", t.name);
      cleanup = Failure("Socket background task cleanup timed out");
      break;
    }
    if (!*joined && joined->error().kind == async::JoinError::Kind::failed) {
      cleanup = Failure::context("Socket background task failed", t.name + ": " + joined->error().what);
      break;
    }
  }

  manager.transport->shutdown();
  auto exit = co_await async::with_timeout(exit_limit, await_worker_exit(std::move(worker_exit)));
  if (!exit) {
    cleanup = Failure("Socket shutdown is still running; restart to finish cleanup");
  } else if (!*exit) {
    cleanup = Failure("Socket worker stopped unexpectedly");
  } else if ((*exit)->state == WorkerExit::State::failed) {
    cleanup = Failure((*exit)->error);
  }
  co_return cleanup;
}

asio::awaitable<std::vector<std::string>> stop_tasks(std::vector<AgentTask> tasks, async::Clock::duration limit) {
  std::vector<std::string> running;
  for (auto& t : tasks) {
    t.handle.abort();
    // What the task returned does not matter, only that it ended.
    auto joined = co_await async::with_timeout(limit, t.handle.join());
    if (joined) continue;
    // A task that ignores its cancellation (a blocking call inside it) must
    // not hold the stop: it keeps what it uses alive and ends with the
    // process.
    log::warn(log::target::agent, "Task {} did not stop within {} ms; leaving it to the end of the process", t.name,
              std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    running.push_back(t.name);
  }
  co_return running;
}

Agent::Agent(AgentSetup setup) : setup_(std::move(setup)) {}

Agent::~Agent() {
  if (group_) group_->cancel();
  if (socket_manager_) {
    socket_manager_->stopping.store(true);
    socket_manager_->transport->shutdown();
  }
  release_threads();
}

void Agent::release_threads() {
  if (link_) {
    link_->publishes->cancel();
    link_.reset();
  }
  if (socket_manager_) {
    // The worker joins at once once it has reported its end; one that has
    // not is left running rather than waited for.
    const WorkerExit exit = socket_manager_->transport->exit_report().get();
    if (exit.state == WorkerExit::State::running || !socket_tasks_.empty())
      keep_socket_side_until_exit(socket_manager_);
    socket_manager_.reset();
  }
  socket_tasks_.clear();
  audio_manager_.reset();
  if (controller_) {
    controller_->halt();
    if (!controller_->close_and_wait(setup_.limits.manager_thread)) {
      log::warn(log::target::agent, "LiveKit manager is still closing its room; leaving it to the end of the process");
      keep_until_exit(controller_);
    }
    controller_.reset();
  }
}

asio::awaitable<Result<>> Agent::start() {
  if (state_->get().running) {
    log::warn(log::target::agent, "Agent is already running");
    co_return Result<>{};
  }
  auto ex = co_await asio::this_coro::executor;

  auto lock = DaemonLock::acquire(setup_.agent_dir);
  if (!lock) co_return fail(std::move(lock.error()));
  const fs::path dir = (*lock)->directory();
  if (dir.empty()) co_return fail("Daemon lock has no directory");
  const fs::path status_path = dir / kStatusSocketName;
  const fs::path command_path = dir / kCommandSocketName;

  if (auto recovered = recover_agent_sockets(status_path, command_path, **lock); !recovered)
    co_return fail(std::move(recovered.error()));
  if (auto verified = (*lock)->verify(); !verified) co_return fail(std::move(verified.error()));
  auto status_listener = IpcListener::bind(ex, status_path, *lock);
  if (!status_listener) co_return fail(std::move(status_listener.error()));
  auto command_listener = IpcListener::bind(ex, command_path, *lock);
  if (!command_listener) co_return fail(std::move(command_listener.error()));

  {
    core::CliAgentStateStore store(setup_.config);
    // A session that cannot be loaded leaves the live one as it is.
    (void)co_await setup_.live->load_saved(store);
  }
  const core::AgentState snapshot = co_await setup_.live->snapshot();
  if (snapshot.session_token.empty()) {
    log::warn(log::target::agent, "Agent is not authenticated. Limited functionality will be available.");
    log::warn(log::target::agent, "Run 'tessaraloom-agent login' to authenticate and enable full functionality.");
  }
  log::info(log::target::agent, "Starting TessaraLoom agent...");

  if (auto written = write_pid_file(setup_.agent_dir, static_cast<long>(::getpid())); !written)
    co_return fail(std::move(written.error()));
  log::debug(log::target::agent, "Wrote PID file: \"{}\"", (setup_.agent_dir / kPidFileName).string());

  daemon_lock_ = *lock;
  state_->update([](AgentRunState& s) {
    s.running = true;
    s.started_at = std::chrono::system_clock::now();
    s.last_error.reset();
  });

  group_ = std::make_unique<async::TaskGroup>(ex);
  if (auto started = start_threads_and_tasks(ex); !started) co_return started;

  tasks_.push_back(spawn_task(*group_, "status server",
                              run_status_server(std::move(*status_listener), socket_manager_, controller_)));
  if (!audio_manager_) {
    log::error(log::target::agent, "AudioManager not initialized");
    co_return fail("AudioManager not initialized");
  }
  tasks_.push_back(
      spawn_task(*group_, "command server",
                 run_command_server(std::move(*command_listener), controller_, audio_manager_, setup_.limits.command)));
  loop_ =
      spawn_task(*group_, "agent loop", run_agent_loop(state_, setup_.live, socket_manager_, setup_.limits.heartbeat));
  log::info(log::target::agent, "Agent started successfully");
  co_return Result<>{};
}

Result<> Agent::start_threads_and_tasks(const asio::any_io_executor& ex) {
  auto hooks = std::make_shared<audio::CliLiveKitHooks>();
  audio::CaptureOptions capture;
  capture.live = setup_.live;
  capture.host = setup_.audio_host;
  // The halt token is the controller's own (AudioController::start).
  // Who owns the microphone: the Engine link's handlers decide, the LiveKit
  // manager releases a finished publish.
  auto streams = std::make_shared<audio::StreamScopeCell>();
  audio::LiveKitManagerSetup manager_setup{
      setup_.live, streams, setup_.rooms, hooks, audio::capture_starter_factory(capture), setup_.limits.livekit,
      {},          {}};
  auto controller = audio::AudioController::start(std::move(manager_setup));
  if (!controller) return fail(std::move(controller.error()));
  controller_ = std::move(*controller);

  audio_manager_ = std::make_shared<audio::AudioManager>(setup_.config, setup_.audio_host);

  SocketConnector connector =
      setup_.socket_connector ? setup_.socket_connector : make_socket_connector(setup_.socket_client);
  auto transport = SocketTransport::start(setup_.limits.presence_ping, std::move(connector));
  if (!transport) return fail(std::move(transport.error()));

  socket_manager_ = std::make_shared<SocketIoManager>();
  socket_manager_->live = setup_.live;
  socket_manager_->saved = std::make_shared<SavedSessionWatch>(setup_.config.path());
  socket_manager_->engine_url = setup_.engine_url;
  socket_manager_->transport = *transport;
  socket_manager_->livekit_commands = controller_->sender();
  socket_manager_->limits = setup_.limits.socket_io;

  auto audio_manager = audio_manager_;
  link_ = std::make_shared<EngineLink>(
      EngineLink{setup_.live, streams, socket_manager_, controller_, setup_.config,
                 std::make_shared<core::BackendClient>(core::BackendClient::create()),
                 [audio_manager] { return audio::resolve_audio_device_preference(*audio_manager); },
                 std::make_shared<async::TaskGroup>(ex)});

  if (auto events = (*transport)->take_events()) {
    EventGuardContext guard{setup_.live, socket_manager_->saved, transport->get()};
    socket_tasks_.push_back(
        spawn_task(*group_, "socket manager",
                   run_socket_manager(std::move(guard), std::move(*events), make_socket_dispatch(link_))));
  }
  socket_tasks_.push_back(spawn_task(
      *group_, "engine report",
      run_engine_report(controller_, setup_.live, make_engine_emitter(*transport), setup_.limits.engine_report)));
  socket_tasks_.push_back(spawn_task(*group_, "connection supervisor", run_connect_supervisor(socket_manager_)));
  return Result<>{};
}

asio::awaitable<Result<>> Agent::stop() {
  log::info(log::target::agent, "Stopping TessaraLoom agent...");
  // First of all: a join, a publication or audio after the user stopped the
  // agent would put the microphone in a room against their will.
  if (controller_) controller_->halt();
  // The loop first, then the servers; the listeners go with their servers,
  // and with them the socket files.
  std::vector<AgentTask> local;
  if (loop_) local.push_back(std::move(*loop_));
  loop_.reset();
  for (auto& t : tasks_) local.push_back(std::move(t));
  tasks_.clear();
  (void)co_await stop_tasks(std::move(local), setup_.limits.local_tasks);

  std::optional<Failure> cleanup;
  if (socket_manager_) {
    std::vector<AgentTask> socket_tasks = std::move(socket_tasks_);
    socket_tasks_.clear();
    cleanup =
        co_await stop_socket_side(*socket_manager_, std::move(socket_tasks), socket_manager_->transport->exit_report(),
                                  setup_.limits.socket_tasks, setup_.limits.worker_exit);
    if (link_) co_await link_->publishes->close(setup_.limits.publishes);
    // Tasks that outlived their deadline still reach the transport.
    if (cleanup) keep_socket_side_until_exit(socket_manager_);
  }
  if (controller_) controller_->request_disconnect();

  state_->update([](AgentRunState& s) {
    s.running = false;
    s.socket_connected = false;
  });
  link_.reset();
  socket_manager_.reset();
  audio_manager_.reset();
  daemon_lock_.reset();

  if (cleanup) {
    state_->update([&](AgentRunState& s) { s.last_error = cleanup->message(); });
    co_return fail(Failure::context("Agent stopped with incomplete Socket.IO cleanup", std::move(*cleanup)));
  }
  log::info(log::target::agent, "Agent stopped successfully");
  co_return Result<>{};
}

}  // namespace tl::daemon
