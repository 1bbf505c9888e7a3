// `run` while the WebRTC runtime's warm-up is held up: GStreamer's first
// start is made to wait for the test (its plugin scan loads a library that
// blocks until released, tests/support/held_library.cpp), as a loaded
// machine may hold it for a minute. A stop, a start that fails and a stop
// while an event waits for the runtime all end the process without waiting
// for the warm-up, which is released only once the process has ended.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "commands/running_agent.hpp"

namespace tl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// GStreamer's plugin scan, held by the library until release().
class HeldWarmUp {
 public:
  explicit HeldWarmUp(const fs::path& dir) : fifo_(dir / "hold"), registry_(dir / "registry.bin") {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  ~HeldWarmUp() { release(); }

  std::vector<std::pair<std::string, std::string>> env() const {
    // Only the holding library is scanned, into a registry of its own, so the
    // scan is never served from a cache.
    return {{"TL_TEST_HOLD_FIFO", fifo_.string()},
            {"GST_PLUGIN_SYSTEM_PATH", TL_HELD_LIBRARY_DIR},
            {"GST_REGISTRY", registry_.string()}};
  }

  // The scan has reached the library and waits.
  bool held(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(fs::path(fifo_.string() + ".held"))) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // A writer that opens and closes the FIFO ends the library's wait; with
  // nobody waiting on it, nothing happens.
  void release() const {
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

 private:
  fs::path fifo_;
  fs::path registry_;
};

class StopDuringWarmUp : public RunningAgentTest {
 protected:
  std::unique_ptr<BackgroundProcess> start_held() {
    BackgroundOptions o;
    o.args = {kAgentUnderTest, "run"};
    o.env = env();
    for (auto& e : hold_.env()) o.env.push_back(e);
    auto run = std::make_unique<BackgroundProcess>(o);
    EXPECT_TRUE(wait_file_text(log_path(), kStartedLine, 20s)) << run->err();
    return run;
  }

  TempDir hold_dir_{"tl-hold"};
  HeldWarmUp hold_{hold_dir_.path()};
};

TEST_F(StopDuringWarmUp, AStopEndsTheProcessWhileTheWarmUpIsHeld) {
  write_config(json::object());
  auto run = start_held();
  ASSERT_TRUE(hold_.held(20s)) << file_text(log_path());
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait_exit(30s), std::optional<int>(0)) << run->err();
  EXPECT_EQ(run->out(), "Agent stopped.\n");
}

// The stream token came; the LiveKit manager's join waits for the runtime
// when the stop arrives.
TEST_F(StopDuringWarmUp, AStopEndsTheProcessWhileAJoinWaitsForTheWarmUp) {
  json routes = engine_backend_routes();
  json token = {{"accessToken", "test-token"}, {"livekitUrl", "ws://127.0.0.1:9"}};
  routes["routes"].push_back(route("POST", "/agent/session-token", json::array({json{{"json", token}}})));
  backend_.emplace(routes, std::nullopt, EngineOptions{});
  url_ = backend_->base_url();
  write_config(signed_in_agent_state());
  auto run = start_held();
  ASSERT_TRUE(
      backend_->wait_engine([](const EngineEvents& all) { return !engine_events_of(all, "connect").empty(); }, 20s));
  ASSERT_TRUE(hold_.held(20s)) << file_text(log_path());
  json event = {{"eventId", "e1"}, {"sourceAVChannelId", "ch-1"}};
  backend_->engine_command({{"cmd", "emit"}, {"event", "eventDidStart"}, {"args", json::array({event})}});
  // The manager's last step before the join.
  ASSERT_TRUE(wait_file_text(log_path(), "Assuming microphone permission is available", 20s)) << file_text(log_path());
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait_exit(30s), std::optional<int>(0)) << run->err();
  // The join's wait ended with the stop: the manager thread was not left
  // behind at its limit.
  EXPECT_FALSE(wait_file_text(log_path(), "still closing its room", 0ms)) << file_text(log_path());
}

// The socket path does not fit: the start fails, and the process ends at once.
TEST_F(StopDuringWarmUp, AStartThatFailsEndsTheProcessWhileTheWarmUpWouldBeHeld) {
  const fs::path deep = home() / std::string(100, 'h');
  fs::create_directories(deep);
  write_agent_config(deep, json::object());
  RunResult r = run_in_home(deep, hold_.env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: Agent socket path is too long for a Unix socket"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tl::test
