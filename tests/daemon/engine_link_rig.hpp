#pragma once
// The whole Engine link on loopback, for the tests and the benchmark that
// follow an event from the fake Engine to the LiveKit manager's commands:
// the fake backend with its Engine, a sign-in ("tok-A" on "ch-1") saved in
// the file and live, the socket worker and transport, and the socket manager
// running the real dispatch under the event guard. The manager thread itself
// does not run: its commands stay in their channel for the caller to take.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "audio/live_kit_status.hpp"
#include "daemon/engine_handlers.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/spawn.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"

namespace tl::daemon::testing {

class EngineLinkRig {
 public:
  // `routes`: the backend's route script. Throws std::runtime_error when a
  // part cannot be started.
  explicit EngineLinkRig(const nlohmann::json& routes);
  ~EngineLinkRig();
  EngineLinkRig(const EngineLinkRig&) = delete;
  EngineLinkRig& operator=(const EngineLinkRig&) = delete;

  // Connects the link for the saved token; false when it did not open.
  bool connect();

  test::FakeBackend& engine() { return *engine_; }
  async::MultiThreadRuntime& runtime() { return *runtime_; }
  const std::shared_ptr<EngineLink>& link() const { return link_; }
  const std::shared_ptr<SocketTransport>& transport() const { return link_->manager->transport; }
  // The next command for the LiveKit manager, within `limit`.
  std::optional<audio::LiveKitCommand> next_command(std::chrono::milliseconds limit);
  // Changes the status as the manager thread would.
  void set_status(const std::function<void(audio::LiveKitStatus&)>& change);

 private:
  test::TempDir dir_;
  std::filesystem::path config_path_;
  std::optional<test::FakeBackend> engine_;
  std::unique_ptr<async::MultiThreadRuntime> runtime_;
  audio::LiveKitCommandReceiver commands_;
  std::shared_ptr<audio::LiveKitStatusCell> status_;
  std::shared_ptr<EngineLink> link_;
  async::JoinHandle<void> manager_task_;
  async::JoinHandle<void> feed_task_;
};

}  // namespace tl::daemon::testing
