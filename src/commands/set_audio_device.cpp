#include "commands/set_audio_device.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"
#include "core/api/backend_api.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/async/mutex.hpp"

namespace tl::commands {

namespace asio = boost::asio;

namespace {

// Tells the backend about the device while the session is the one the user
// started from; the answer updates the live record.
asio::awaitable<Result<>> tell_backend(const core::BackendClient& backend, core::LiveAgentState& live,
                                       const core::AgentState& expected, const std::optional<std::string>& device) {
  core::AgentState fresh = co_await live.snapshot();
  auto body = core::build_agent_update_body(fresh, expected, device, fresh.av_channel_id);
  if (!body) co_return fail(std::move(body.error()));
  if (!fresh.is_session_valid || fresh.session_token.empty() || body->empty()) co_return Result<>{};
  const bool change_device = body->contains("currentAudioDeviceName");
  const bool change_channel = body->contains("avChannelId");
  auto call = core::update_agent(backend, std::move(*body), fresh.session_token);
  auto answer = co_await core::with_agent_update_timeout(std::move(call));
  if (!answer) co_return fail(Failure("Audio preference update timed out").with_kind(FailureKind::timed_out));
  if (!*answer) co_return fail(std::move(answer->error()));
  auto guard = co_await live.lock.write();
  if (auto refused = core::apply_agent_update(live.value, expected, std::move(**answer), change_device, change_channel))
    co_return fail(std::move(*refused));
  co_return Result<>{};
}

Failure combined(const std::optional<Failure>& save_error, const std::optional<Failure>& notify_error) {
  // The user sees the outermost message only, so it carries both parts; the
  // causes stay for the log.
  if (save_error && notify_error)
    return Failure::context("Engine accepted the device, but saving failed (" + save_error->message() +
                                ") and capture update failed (" + notify_error->message() + ")",
                            *notify_error);
  if (notify_error)
    return Failure::context("Preference saved, but capture could not be updated: " + notify_error->message(),
                            *notify_error);
  return Failure::context("Device applied, but could not save the preference: " + save_error->message(), *save_error);
}

}  // namespace

Result<> require_listed_device(const std::vector<audio::AudioDeviceEntry>& devices, std::string_view name) {
  if (std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.name == name; })) return {};
  // Cut, so that the advice after it stays on the line.
  constexpr std::size_t kShown = 100;
  std::string shown = utf8::printable(name, kShown);
  if (shown != utf8::printable(name)) shown += "...";
  return fail("No audio input device is named \"" + shown +
              "\"; run tessaraloom-agent audio-devices and choose a name it lists");
}

asio::awaitable<Result<>> send_set_audio_device(const core::BackendClient& backend, core::LiveAgentState& live,
                                                audio::AudioManager& audio, std::optional<std::string> device,
                                                std::filesystem::path command_socket,
                                                daemon::CommandClientLimits limits) {
  // Refused before anything is told or saved.
  if (device) {
    if (auto checked = audio::check_device_name(*device); !checked) co_return checked;
  }
  const core::AgentState snapshot = co_await live.snapshot();
  auto update_guard = co_await audio.device_update().lock();
  {
    core::AgentState current = co_await live.snapshot();
    if (auto changed = core::ensure_same_session(current, snapshot)) co_return fail(std::move(*changed));
  }
  auto told = co_await tell_backend(backend, live, snapshot, device);
  if (!told) co_return told;
  auto state_guard = co_await live.lock.read();
  if (auto changed = core::ensure_same_session(live.value, snapshot)) co_return fail(std::move(*changed));

  std::optional<Failure> save_error;
  std::optional<std::string> to_save = device;
  auto saved = co_await audio::save_audio_preference(audio, std::move(to_save));
  if (!saved) save_error = std::move(saved.error());

  std::optional<Failure> notify_error;
  auto notice = daemon::notify_running_agent(std::move(device), std::move(command_socket), limits);
  auto notified = co_await std::move(notice);
  if (!notified)
    notify_error = Failure::context("Could not notify running agent: " + notified.error().message(), notified.error());
  else if (*notified == daemon::AgentNotice::no_agent_running)
    log::info(log::target::cli, "No agent is running; it uses the saved microphone preference when it starts");

  audio::log_audio_status_updated();
  if (!save_error && !notify_error) co_return Result<>{};
  co_return fail(combined(save_error, notify_error));
}

}  // namespace tl::commands
