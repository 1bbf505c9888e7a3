#include "commands/setup_wizard.hpp"

#include <string>

#include "audio/audio_manager.hpp"
#include "base/utf8.hpp"
#include "commands/microphone_choice.hpp"
#include "commands/print_out.hpp"
#include "commands/select_av_channel.hpp"
#include "commands/set_audio_device.hpp"
#include "core/auth/login.hpp"
#include "core/auth/terminal.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/saved_session.hpp"

namespace asio = boost::asio;

namespace tl::commands {

namespace {

// Step 3: the microphone, by number from the list; it reaches the backend,
// the configuration and a running agent.
asio::awaitable<Result<>> choose_microphone(const core::BackendClient& backend, core::LiveAgentState& live,
                                            audio::AudioManager& audio, std::filesystem::path command_socket) {
  if (auto shown = print_out("Step 3: Select Audio Device\n"); !shown) co_return shown;
  const std::vector<audio::AudioDeviceEntry> devices = audio::list_audio_devices(audio);
  if (devices.empty())
    co_return fail(
        "Setup incomplete: no audio input devices found. Connect a microphone and run tessaraloom-agent config "
        "again.");
  auto choice = ask_microphone(devices, /*allow_default=*/false);
  if (!choice) co_return std::unexpected(choice.error());

  std::optional<std::string> device = devices[choice->index].name;
  auto change = send_set_audio_device(backend, live, audio, std::move(device), std::move(command_socket));
  auto changed = co_await std::move(change);
  if (!changed) co_return changed;
  co_return print_out(
      "Microphone preference saved; device update requested.\n"
      "\nSetup choices saved. Check status to verify live connection and capture.\n\n");
}

asio::awaitable<Result<>> print_summary(core::LiveAgentState& live, const audio::AudioManager& audio) {
  const core::AgentState state = co_await live.snapshot();
  const std::optional<std::string> device = audio.cached_preference();
  std::string out = "Summary:\n";
  out += std::string("- Authenticated: ") + (state.is_session_valid ? "true" : "false") + "\n";
  out += "- AV Channel: " + utf8::printable(state.av_channel_id.value_or("None")) + "\n";
  out += "- Audio Device: " + utf8::printable(device.value_or("None")) + "\n";
  out += "\nYou can re-run this setup anytime with: tessaraloom-agent config\n\n";
  co_return print_out(out);
}

}  // namespace

asio::awaitable<Result<>> run_setup_wizard(core::ConfigManager config, std::shared_ptr<audio_io::AudioHost> host,
                                           std::filesystem::path command_socket) {
  if (auto shown = print_out("Welcome to TessaraLoom Agent Setup Wizard!\n\n"); !shown) co_return shown;
  // The command's one route to the backend; it outlives every step below.
  core::BackendClient backend = core::BackendClient::create();
  core::LiveAgentState live;

  const core::AgentConfig current = config.load();
  // A clock before 1970 makes every dated session look current; the backend
  // still has the last word.
  const std::uint64_t now = daemon::unix_time_secs().value_or(0);
  if (current.agent_state && daemon::saved_session_usable(core::from_agent_state_raw(*current.agent_state), now)) {
    core::CliAgentStateStore store(config);
    auto load = live.load_saved(store);
    auto loaded = co_await std::move(load);
    if (!loaded) co_return loaded;
    if (auto shown = print_out("Saved credentials found; the server will verify them during setup.\n\n"); !shown)
      co_return shown;
  } else {
    if (auto shown = print_out("Step 1: Authentication\n"); !shown) co_return shown;
    auto sign_in = core::login(backend, live, config, core::LoginMethod::interactive);
    auto signed_in = co_await std::move(sign_in);
    if (!signed_in) co_return signed_in;
  }

  if (auto shown = print_out("Step 2: Select AV Channel\n"); !shown) co_return shown;
  auto select = select_av_channel(backend, live, config);
  auto selected = co_await std::move(select);
  if (!selected) co_return selected;

  audio::AudioManager audio(config, std::move(host));
  auto microphone = choose_microphone(backend, live, audio, std::move(command_socket));
  auto chosen = co_await std::move(microphone);
  if (!chosen) co_return chosen;

  auto summary = print_summary(live, audio);
  co_return co_await std::move(summary);
}

}  // namespace tl::commands
