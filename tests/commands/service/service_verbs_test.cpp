// The dispatcher's service verbs over a scripted service manager: which
// operations run, in what order, with which records, and restart's pause on
// the manual clock.
#include "commands/service_verbs.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tl::commands {
namespace {

using namespace std::chrono_literals;

// Records every operation; the ones named in `failing` fail with their name.
class ScriptedManager {
 public:
  explicit ScriptedManager(std::vector<std::string> failing = {}) : failing_(std::move(failing)) {}

  ServiceControl control() {
    auto op = [this](std::string name) {
      return [this, name]() -> Result<> {
        std::lock_guard lock(mutex_);
        calls_.push_back(name);
        for (const auto& f : failing_)
          if (f == name) return fail(name + " failed");
        return {};
      };
    };
    return ServiceControl{
        .install = op("install"), .uninstall = op("uninstall"), .start = op("start"), .stop = op("stop")};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::vector<std::string> failing_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Waits, bounded, until `done` holds.
template <class F>
bool until(F done) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

class ServiceVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = async::MultiThreadRuntime::build(2);
    ASSERT_TRUE(built) << built.error().message();
    rt_ = std::move(*built);
    async::set_time_source(rt_->executor(), clock_);
    log_from_ = test::LogCapture::installed().mark();
  }
  // The records of the service verbs, without their target.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& r : test::LogCapture::installed().records(log_from_))
      if (r.target == "tessaraloom_cli_agent::cli") out.push_back(r.message);
    return out;
  }
  std::optional<std::string> run(ServiceAction action, ScriptedManager& manager) {
    auto done = rt_->block_on(run_service_action(action, manager.control()));
    EXPECT_TRUE(done.has_value());
    if (!done || *done) return std::nullopt;
    return done->error().message();
  }

  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  std::unique_ptr<async::MultiThreadRuntime> rt_;
  std::size_t log_from_ = 0;
};

TEST_F(ServiceVerbs, EachVerbRunsItsOperationBetweenItsRecords) {
  struct Case {
    ServiceAction action;
    std::vector<std::string> failing;
    std::vector<std::string> calls;
    std::optional<std::string> error;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {ServiceAction::install,
       {},
       {"install"},
       std::nullopt,
       {"Installing TessaraLoom agent as system service...", "Service installed successfully!"}},
      {ServiceAction::install,
       {"install"},
       {"install"},
       "install failed",
       {"Installing TessaraLoom agent as system service..."}},
      {ServiceAction::uninstall,
       {},
       {"uninstall"},
       std::nullopt,
       {"Uninstalling TessaraLoom agent system service...", "Service uninstalled successfully!"}},
      {ServiceAction::uninstall,
       {"uninstall"},
       {"uninstall"},
       "uninstall failed",
       {"Uninstalling TessaraLoom agent system service..."}},
      {ServiceAction::start,
       {},
       {"start"},
       std::nullopt,
       {"Starting TessaraLoom agent as a system service/daemon...", "Service started successfully!"}},
      {ServiceAction::start,
       {"start"},
       {"start"},
       "start failed",
       {"Starting TessaraLoom agent as a system service/daemon..."}},
      {ServiceAction::stop,
       {},
       {"stop"},
       std::nullopt,
       {"Stopping TessaraLoom agent system service/daemon...", "Service stopped successfully!"}},
      {ServiceAction::stop, {"stop"}, {"stop"}, "stop failed", {"Stopping TessaraLoom agent system service/daemon..."}},
      // A failed stop ends the restart before its pause: nothing waits on the clock.
      {ServiceAction::restart,
       {"stop"},
       {"stop"},
       "stop failed",
       {"Restarting TessaraLoom agent system service/daemon...",
        "Stopping TessaraLoom agent system service/daemon..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    log_from_ = test::LogCapture::installed().mark();
    ScriptedManager manager(c.failing);
    EXPECT_EQ(run(c.action, manager), c.error);
    EXPECT_EQ(manager.calls(), c.calls);
    EXPECT_EQ(records(), c.records);
  }
}

TEST_F(ServiceVerbs, RestartStartsOnlyAfterItsPause) {
  for (bool start_fails : {false, true}) {
    log_from_ = test::LogCapture::installed().mark();
    ScriptedManager manager(start_fails ? std::vector<std::string>{"start"} : std::vector<std::string>{});
    std::optional<std::string> error;
    std::thread caller([&] { error = run(ServiceAction::restart, manager); });

    ASSERT_TRUE(until([&] { return clock_->sleepers() == 1; }));
    EXPECT_EQ(manager.calls(), std::vector<std::string>{"stop"});
    clock_->advance(kRestartPause - 1ms);
    EXPECT_EQ(clock_->sleepers(), 1u);
    EXPECT_EQ(manager.calls(), std::vector<std::string>{"stop"});
    clock_->advance(1ms);
    caller.join();

    EXPECT_EQ(manager.calls(), (std::vector<std::string>{"stop", "start"}));
    std::vector<std::string> expected = {
        "Restarting TessaraLoom agent system service/daemon...", "Stopping TessaraLoom agent system service/daemon...",
        "Service stopped successfully!", "Starting TessaraLoom agent as a system service/daemon..."};
    if (start_fails) {
      EXPECT_EQ(error, "start failed");
    } else {
      EXPECT_EQ(error, std::nullopt);
      expected.insert(expected.end(), {"Service started successfully!", "Service restarted successfully!"});
    }
    EXPECT_EQ(records(), expected);
  }
  EXPECT_EQ(kRestartPause, 4s);
}

}  // namespace
}  // namespace tl::commands
