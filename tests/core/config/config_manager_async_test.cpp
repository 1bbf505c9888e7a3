// The coroutine forms: same results as the blocking ones, and a wait for the
// file lock leaves the thread free for other tasks.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <vector>

#include "core/config/config_manager.hpp"
#include "support/foreign_lock.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tl::core {
namespace {

using tl::test::ForeignLock;

namespace fs = std::filesystem;
namespace asio = boost::asio;

class ConfigManagerAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    auto m = ConfigManager::create(root_ / "config.json");
    ASSERT_TRUE(m.has_value()) << m.error().full();
    manager_.emplace(std::move(*m));
  }
  tl::test::TempDir tmp_{"cfga"};
  fs::path root_;
  std::optional<ConfigManager> manager_;
};

asio::awaitable<bool> set_then_get(ConfigManager m) {
  auto set = co_await m.async_set_custom("audio_device_pref", "USB Mic");
  if (!set) co_return false;
  auto got = co_await m.async_get_custom("audio_device_pref");
  auto loaded = co_await m.async_load();
  co_return got == nlohmann::json("USB Mic") && loaded.custom.at("audio_device_pref") == "USB Mic";
}

TEST_F(ConfigManagerAsyncTest, SetGetAndLoad) {
  EXPECT_TRUE(test::run_async(set_then_get(*manager_)));
  EXPECT_EQ(manager_->in_memory().custom.at("audio_device_pref"), "USB Mic");
  EXPECT_EQ(load_config_file(manager_->path())->custom.at("audio_device_pref"), "USB Mic");
}

asio::awaitable<std::string> failing_update(ConfigManager m) {
  auto r = co_await m.async_locked_update([](AgentConfig& c) -> Result<void> {
    c.custom["x"] = 1;
    return fail("refused");
  });
  co_return r ? std::string("ok") : r.error().message();
}

TEST_F(ConfigManagerAsyncTest, FailedUpdateChangesNothing) {
  EXPECT_EQ(test::run_async(failing_update(*manager_)), "refused");
  EXPECT_FALSE(manager_->in_memory().custom.contains("x"));
  EXPECT_FALSE(load_config_file(manager_->path())->custom.contains("x"));
}

asio::awaitable<std::string> set_custom_message(ConfigManager m) {
  auto r = co_await m.async_set_custom("k", 1);
  co_return r ? std::string("ok") : r.error().message();
}

TEST_F(ConfigManagerAsyncTest, ForeignLockPastTwoSecondsTimesOut) {
  ForeignLock holder(config_lock_path(manager_->path()), 3000);
  EXPECT_EQ(test::run_async(set_custom_message(*manager_)), "Timed out locking config");
  EXPECT_FALSE(manager_->in_memory().custom.contains("k"));
}

// One thread runs both tasks: the reader can only finish first if the
// writer's wait for the lock does not hold the thread.
TEST_F(ConfigManagerAsyncTest, WaitingForTheLockLeavesTheThreadFree) {
  ForeignLock holder(config_lock_path(manager_->path()), 800);
  asio::io_context io;
  std::vector<std::string> finished;
  ConfigManager m = *manager_;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await m.async_set_custom("k", 2);
        finished.push_back(r ? "writer" : "writer failed: " + r.error().message());
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto c = co_await m.async_load();
        finished.push_back(c.custom.contains("k") ? "reader saw k" : "reader");
      },
      asio::detached);
  io.run();
  EXPECT_THAT(finished, ::testing::ElementsAre("reader", "writer"));
  EXPECT_EQ(manager_->in_memory().custom.at("k"), 2);
}

}  // namespace
}  // namespace tl::core
