#include "daemon/command_server.hpp"

#include "audio/audio_controller.hpp"
#include "audio/cli_live_kit_hooks.hpp"
#include "base/log.hpp"
#include "daemon/server_cancel.hpp"
#include "platform/async/race.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tessaraloom_cli_agent::command_server";
constexpr std::string_view kLiveKitTarget = "tessaraloom_cli_agent::managers::livekit";

// The device the LiveKit manager is told about: the preference as the file
// holds it now, read through a fresh manager so the daemon's cache is not
// what decides.
asio::awaitable<std::optional<std::string>> refresh_audio_device(const audio::AudioManager& daemon_audio) {
  log::info(kLiveKitTarget, "Refreshing audio device on LiveKit connection...");
  audio::AudioManager fresh(daemon_audio.config(), daemon_audio.host());
  std::optional<nlohmann::json> saved = co_await fresh.config().async_get_custom(audio::kAudioDevicePrefKey);
  std::optional<std::string> device;
  if (saved && saved->is_string()) {
    device = saved->get<std::string>();
  } else if (saved && saved->is_null()) {
    device.reset();
  } else {
    device = fresh.read_cached_preference();
  }
  if (device)
    log::info(kLiveKitTarget, "Using saved audio device: {}", *device);
  else
    log::info(kLiveKitTarget, "No saved preference found, using default audio device");
  co_return device;
}

asio::awaitable<Result<>> set_audio_device(std::optional<std::string> device,
                                           std::shared_ptr<audio::AudioController> controller,
                                           std::shared_ptr<audio::AudioManager> audio) {
  audio::CliLiveKitHooks hooks;
  auto saving = audio::save_audio_preference(*audio, std::move(device));
  auto saved = co_await std::move(saving);
  if (!saved) co_return fail(Failure::context(std::string(kDeviceSaveFailed), std::move(saved.error())));

  audio::LiveKitStatus status = controller->status();
  if (!status.connected) {
    hooks.on_status_changed(status);
    co_return Result<>{};
  }
  std::optional<std::string> chosen = co_await refresh_audio_device(*audio);
  status = controller->status();
  if (!status.connected) {
    log::info(kLiveKitTarget, "LiveKit not connected, device preference is saved and will be used on next connection");
    co_return Result<>{};
  }
  log::info(kLiveKitTarget, "LiveKit is connected - changing to new audio device");
  if (auto sent = controller->send(audio::LiveKitCommand{audio::LiveKitCommand::SetAudioDevice{std::move(chosen)}});
      !sent)
    co_return fail(Failure::context(std::string(kAudioWorkerUnavailable), "the LiveKit command channel is closed"));
  hooks.on_status_changed(controller->status());
  co_return Result<>{};
}

}  // namespace

asio::awaitable<CommandResponse> answer_command(std::string_view payload,
                                                std::shared_ptr<audio::AudioController> controller,
                                                std::shared_ptr<audio::AudioManager> audio,
                                                async::Clock::duration handle_limit) {
  auto request = parse_command_request(payload);
  if (!request) co_return CommandResponse{false, std::string(kUnsupportedAgentCommand)};
  auto handling = set_audio_device(std::move(request->device), std::move(controller), std::move(audio));
  auto outcome = co_await async::with_timeout(handle_limit, std::move(handling));
  if (!outcome) co_return CommandResponse{false, std::string(kDeviceUpdateTimedOut)};
  if (!*outcome) {
    const Failure& why = outcome->error();
    log::error(kTarget, "Device update rejected: {}", why.message());
    // The bare outermost message: the client recognises the two codes, and
    // causes (paths, system errors) stay in the daemon's log.
    co_return CommandResponse{false, why.message()};
  }
  co_return CommandResponse{true, std::nullopt};
}

asio::awaitable<void> run_command_server(std::unique_ptr<IpcListener> listener,
                                         std::shared_ptr<audio::AudioController> controller,
                                         std::shared_ptr<audio::AudioManager> audio, CommandServerLimits limits) {
  for (;;) {
    auto stream = co_await listener->accept();
    if (!stream) {
      if (co_await server_cancelled()) co_return;
      log::error("tessaraloom_cli_agent::agent", "Failed to start command server: {}", stream.error().full());
      co_return;
    }
    auto request = co_await read_ipc_response(*stream, IpcFrameLimits{kMaxIpcPayload, limits.read});
    if (!request) {
      log::error(kTarget, "Rejected incomplete or oversized command frame");
      continue;
    }
    const CommandResponse response = co_await answer_command(*request, controller, audio, limits.handle);
    (void)co_await write_ipc_frame(*stream, encode_command_response(response), limits.write);
  }
}

}  // namespace tl::daemon
