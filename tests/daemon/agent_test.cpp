// The agent's start and stop in-process: what start creates and what stop
// leaves, a second agent for the same directory, and the Socket.IO side's
// cleanup report when a task or the worker misbehaves.

#include "daemon/agent.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/state/live_agent_state.hpp"
#include "daemon/daemon_lock.hpp"
#include "daemon/ipc_listener.hpp"
#include "daemon/saved_session_fixture.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "support/fake_audio_host.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tl::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const test::LogCapture* g_log = &test::LogCapture::installed();

class NoRooms final : public audio::RoomConnector {
 public:
  asio::awaitable<audio::RoomResult<audio::RoomConnection>> connect(std::string, std::string) override {
    co_return std::unexpected(room::RoomError::internal("no rooms here"));
  }
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / ".tessaraloom";
    fs::create_directory(dir_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    auto rt = async::MultiThreadRuntime::build(2);
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
  }
  void TearDown() override { runtime_->shutdown(); }

  AgentSetup setup() {
    auto config = core::ConfigManager::create(dir_ / "config.json");
    EXPECT_TRUE(config);
    AgentLimits limits;
    limits.socket_tasks = 2s;
    limits.worker_exit = 2s;
    // Each agent its own live state, as each `run` makes one.
    return AgentSetup{std::make_shared<core::LiveAgentState>(),
                      *config,
                      dir_,
                      "http://127.0.0.1:9/socket.io/",
                      std::make_shared<NoRooms>(),
                      std::make_shared<test::FakeAudioHost>(),
                      {},
                      limits,
                      {}};
  }

  test::TempDir tmp_{"tl-agent"};
  fs::path dir_;
  std::unique_ptr<async::MultiThreadRuntime> runtime_;
};

bool exists_at(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

TEST_F(AgentTest, StartsOnceStopsCleanAndKeepsLockFileAndPid) {
  const std::size_t mark = g_log->mark();
  auto agent = std::make_unique<Agent>(setup());
  auto started = runtime_->block_on(agent->start());
  ASSERT_TRUE(started && *started) << (started ? started->error().full() : "");
  EXPECT_TRUE(agent->run_state()->get().running);
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(dir_ / kStatusSocketName)));
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(dir_ / kCommandSocketName)));

  // Signed out: the two warnings come before the start line.
  std::vector<std::string> order;
  for (const auto& r : g_log->of("tessaraloom_cli_agent::agent", mark)) order.push_back(r.message);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "Agent is not authenticated. Limited functionality will be available.");
  EXPECT_EQ(order[1], "Run 'tessaraloom-agent login' to authenticate and enable full functionality.");
  EXPECT_EQ(order[2], "Starting TessaraLoom agent...");

  // A second agent for the same directory is refused before any socket.
  {
    Agent second(setup());
    auto refused = runtime_->block_on(second.start());
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().message(),
              "Another agent is running or shutting down; stop it before starting a second agent");
  }
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(dir_ / kStatusSocketName)));

  auto stopped = runtime_->block_on(agent->stop());
  ASSERT_TRUE(stopped && *stopped) << (stopped ? stopped->error().full() : "");
  EXPECT_FALSE(agent->run_state()->get().running);
  EXPECT_FALSE(exists_at(dir_ / kStatusSocketName));
  EXPECT_FALSE(exists_at(dir_ / kCommandSocketName));
  EXPECT_TRUE(exists_at(dir_ / kDaemonLockFileName));
  std::ifstream pid(dir_ / "agent.pid");
  std::string text((std::istreambuf_iterator<char>(pid)), {});
  EXPECT_EQ(text, std::to_string(::getpid()));
  // The lock is free again.
  EXPECT_TRUE(DaemonLock::acquire(dir_));
  agent.reset();
}

TEST_F(AgentTest, APidFileThatCannotBeWrittenLeavesNoSocketAndFreesTheLock) {
  fs::create_directory(dir_ / "agent.pid");
  {
    Agent agent(setup());
    auto started = runtime_->block_on(agent.start());
    ASSERT_TRUE(started);
    ASSERT_FALSE(*started);
    EXPECT_EQ(started->error().message(), "Failed to write PID file");
  }
  EXPECT_FALSE(exists_at(dir_ / kStatusSocketName));
  EXPECT_FALSE(exists_at(dir_ / kCommandSocketName));
  EXPECT_TRUE(DaemonLock::acquire(dir_));
}

TEST_F(AgentTest, AWorkerStillConnectingAtStopIsReportedAndTheLockFreed) {
  testing::write_config(dir_ / "config.json", testing::signed_in("tok-A"));
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  AgentSetup s = setup();
  s.limits.worker_exit = 300ms;
  // The worker stays inside this connect until released: it cannot report
  // its end in time.
  s.socket_connector = [=](const std::string&, const SocketSession&,
                           const SocketEventSender&) -> Result<std::unique_ptr<SocketClient>> {
    entered->store(true);
    for (int i = 0; i < 1000 && !release->load(); ++i) std::this_thread::sleep_for(10ms);
    returned->store(true);
    return fail("refused by the test");
  };
  auto agent = std::make_unique<Agent>(std::move(s));
  auto started = runtime_->block_on(agent->start());
  ASSERT_TRUE(started && *started);
  for (int i = 0; i < 1000 && !entered->load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered->load()) << "the link never tried to connect";

  auto stopped = runtime_->block_on(agent->stop());
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(*stopped);
  EXPECT_EQ(stopped->error().message(), "Agent stopped with incomplete Socket.IO cleanup");
  ASSERT_NE(stopped->error().cause(), nullptr);
  EXPECT_EQ(stopped->error().cause()->message(), "Socket shutdown is still running; restart to finish cleanup");
  const AgentRunState state = agent->run_state()->get();
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.last_error,
            std::optional<std::string>("Socket shutdown is still running; restart to finish cleanup"));
  EXPECT_FALSE(exists_at(dir_ / kStatusSocketName));
  EXPECT_TRUE(DaemonLock::acquire(dir_));

  agent.reset();
  release->store(true);
  for (int i = 0; i < 1000 && !returned->load(); ++i) std::this_thread::sleep_for(10ms);
}

// The Socket.IO side's stop, with tasks and an exit report the test controls.
class SocketSideStop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = async::MultiThreadRuntime::build(2);
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    auto transport = SocketTransport::start(10s, make_socket_connector({}));
    ASSERT_TRUE(transport);
    manager_.transport = *transport;
  }
  void TearDown() override {
    release_->store(true);
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (auto& h : leftovers_)
      while (!h.is_finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    runtime_->shutdown();
  }

  AgentTask task(std::string name, asio::awaitable<void> body) {
    auto handle = async::spawn(runtime_->executor(), std::move(body), name);
    leftovers_.push_back(handle);
    return AgentTask{std::move(name), handle};
  }

  std::optional<Failure> stop(std::vector<AgentTask> tasks, async::Watch<WorkerExit>::Receiver exit) {
    auto r = runtime_->block_on(stop_socket_side(manager_, std::move(tasks), std::move(exit), 300ms, 300ms));
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  SocketIoManager manager_;
  std::unique_ptr<async::MultiThreadRuntime> runtime_;
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<async::JoinHandle<void>> leftovers_;
};

asio::awaitable<void> forever() {
  for (;;) co_await async::sleep(1h);
}

// Ends only when released, whatever cancellation says.
asio::awaitable<void> stubborn(std::shared_ptr<std::atomic<bool>> release) {
  while (!release->load()) {
    bool aborted = false;
    try {
      co_await async::sleep(20ms);
    } catch (const boost::system::system_error&) {
      aborted = true;
    }
    if (aborted) co_await asio::this_coro::reset_cancellation_state();
  }
}

// Fails before its first wait, so cancellation cannot come first.
asio::awaitable<void> panics() {
  throw std::runtime_error("boom");
  co_return;
}

WorkerExit exit_of(WorkerExit::State s, std::string error = {}) { return WorkerExit{s, std::move(error)}; }

TEST_F(SocketSideStop, CleanTasksAndWorkerReportNothing) {
  std::vector<AgentTask> tasks;
  tasks.push_back(task("a", forever()));
  tasks.push_back(task("b", forever()));
  auto cleanup = stop(std::move(tasks), manager_.transport->exit_report());
  EXPECT_FALSE(cleanup) << cleanup->full();
  EXPECT_TRUE(manager_.stopping.load());
}

struct BadStop {
  const char* name;
  int task;                        // 0 none, 1 ignores cancellation, 2 panics
  std::optional<WorkerExit> exit;  // none: the sender goes without a report
  bool send_exit;                  // false: no report at all within the limit
  std::string cause;
};

class SocketSideBad : public SocketSideStop, public ::testing::WithParamInterface<BadStop> {};

TEST_P(SocketSideBad, NamesTheFirstCleanupFailure) {
  const BadStop& c = GetParam();
  std::vector<AgentTask> tasks;
  tasks.push_back(task("socket manager", forever()));
  if (c.task == 1) tasks.push_back(task("engine report", stubborn(release_)));
  if (c.task == 2) tasks.push_back(task("engine report", panics()));
  tasks.push_back(task("connection supervisor", forever()));
  auto [tx, rx] = async::Watch<WorkerExit>::create(WorkerExit{});
  std::optional<async::Watch<WorkerExit>::Sender> sender(std::move(tx));
  if (c.send_exit) {
    if (c.exit)
      sender->send(*c.exit);
    else
      sender.reset();
  }
  auto cleanup = stop(std::move(tasks), std::move(rx));
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(cleanup->message(), c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketSideBad,
    ::testing::Values(
        BadStop{"task_ignores_cancellation", 1, exit_of(WorkerExit::State::stopped), true,
                "Socket background task cleanup timed out"},
        BadStop{"task_panicked", 2, exit_of(WorkerExit::State::stopped), true, "Socket background task failed"},
        BadStop{"worker_error", 0, exit_of(WorkerExit::State::failed, "Connection cleanup failed; restart the agent"),
                true, "Connection cleanup failed; restart the agent"},
        BadStop{"worker_gone_without_report", 0, std::nullopt, true, "Socket worker stopped unexpectedly"},
        BadStop{"worker_still_running", 0, std::nullopt, false,
                "Socket shutdown is still running; restart to finish cleanup"},
        // The worker's report replaces an earlier task failure.
        BadStop{"both", 1, exit_of(WorkerExit::State::failed, "worker text"), true, "worker text"}),
    [](const auto& info) { return std::string(info.param.name); });

using LocalTaskStop = SocketSideStop;

// The agent loop and the servers are stopped one by one; one that ignores
// its cancellation is named and left, and the stop goes on.
TEST_F(LocalTaskStop, ATaskThatIgnoresCancellationIsNamedAndLeft) {
  std::vector<AgentTask> tasks;
  tasks.push_back(task("agent loop", forever()));
  tasks.push_back(task("status server", stubborn(release_)));
  tasks.push_back(task("command server", forever()));
  auto r = runtime_->block_on(stop_tasks(std::move(tasks), 300ms));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"status server"});
  EXPECT_TRUE(leftovers_[0].is_finished());
  EXPECT_TRUE(leftovers_[2].is_finished());
  EXPECT_FALSE(leftovers_[1].is_finished());
}

}  // namespace
}  // namespace tl::daemon
