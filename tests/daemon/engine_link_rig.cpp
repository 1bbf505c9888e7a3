#include "daemon/engine_link_rig.hpp"

#include <cstdlib>
#include <stdexcept>

#include "audio/live_kit_platform_hooks.hpp"
#include "audio/sound_check.hpp"
#include "audio/stream_scope.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/event_dispatch.hpp"
#include "daemon/socket_connection.hpp"
#include "daemon/socket_manager.hpp"

namespace tl::daemon::testing {

using namespace std::chrono_literals;

namespace {

class NoHooks : public audio::LiveKitPlatformHooks {
 public:
  void on_status_changed(const audio::LiveKitStatus&) override {}
  boost::asio::awaitable<Result<>> check_microphone_permission() override { co_return Result<>{}; }
};

core::AgentState signed_in() {
  core::AgentState s;
  s.session_token = "tok-A";
  s.is_session_valid = true;
  s.av_channel_id = "ch-1";
  return s;
}

template <class T>
T started(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().full());
  return std::move(*r);
}

}  // namespace

EngineLinkRig::EngineLinkRig(const nlohmann::json& routes) : config_path_(dir_.path() / "config.json") {
  engine_.emplace(routes, std::nullopt, test::EngineOptions{});
  setenv("TESSARALOOM_TEST_API_URL", engine_->base_url().c_str(), 1);
  runtime_ = started(async::MultiThreadRuntime::build(2), "runtime");
  auto config = started(core::ConfigManager::create(config_path_), "configuration");
  // The rig's own live state, saved signed in.
  auto live = std::make_shared<core::LiveAgentState>();
  {
    core::CliAgentStateStore store(config);
    auto saved = runtime_->block_on(live->save(signed_in(), store));
    if (!saved || !*saved) throw std::runtime_error("could not save the sign-in");
  }
  live->value = signed_in();

  auto [tx, rx] = audio::LiveKitCommandQueue::create();
  commands_ = std::move(rx);
  status_ = std::make_shared<audio::LiveKitStatusCell>();
  auto controller = std::make_shared<audio::AudioController>(tx, status_, std::make_shared<audio::AudioLevel>());
  auto transport = started(SocketTransport::start(10s, make_socket_connector({})), "socket transport");
  auto manager = std::make_shared<SocketIoManager>();
  manager->live = live;
  manager->saved = std::make_shared<SavedSessionWatch>(config_path_);
  manager->engine_url = engine_->base_url() + "/socket.io/";
  manager->transport = transport;
  manager->livekit_commands = tx;
  link_ = std::make_shared<EngineLink>(EngineLink{
      live, std::make_shared<audio::StreamScopeCell>(), manager, controller, std::move(config),
      std::make_shared<core::BackendClient>(core::BackendClient::create()),
      [] { return std::optional<std::string>("Mic A"); }, std::make_shared<async::TaskGroup>(runtime_->executor())});
  auto events = transport->take_events();
  if (!events) throw std::runtime_error("the event channel was taken");
  EventGuardContext ctx{live, manager->saved, transport.get()};
  // The supervisor does not run here; its feed of the saved session does.
  feed_task_ = async::spawn(runtime_->executor(), manager->saved->feed(), "saved session feed");
  manager_task_ = async::spawn(runtime_->executor(),
                               run_socket_manager(std::move(ctx), std::move(*events), make_socket_dispatch(link_)),
                               "socket manager");
}

EngineLinkRig::~EngineLinkRig() {
  transport()->shutdown();
  manager_task_.abort();
  (void)runtime_->block_on(manager_task_.join());
  feed_task_.abort();
  (void)runtime_->block_on(feed_task_.join());
  link_->publishes->cancel();
  transport()->join_worker();
  runtime_->shutdown();
}

bool EngineLinkRig::connect() {
  auto session = runtime_->block_on(transport()->connect(link_->manager->engine_url, "tok-A"));
  return session && *session;
}

std::optional<audio::LiveKitCommand> EngineLinkRig::next_command(std::chrono::milliseconds limit) {
  auto c = commands_.recv_blocking_until(std::chrono::steady_clock::now() + limit);
  if (!c) return std::nullopt;
  return std::move(*c);
}

void EngineLinkRig::set_status(const std::function<void(audio::LiveKitStatus&)>& change) {
  NoHooks hooks;
  status_->update(hooks, change);
}

}  // namespace tl::daemon::testing
