#include "commands/run_command.hpp"

#include "base/utf8.hpp"
#include "commands/config_raw.hpp"
#include "commands/log_tail.hpp"
#include "commands/logout.hpp"
#include "commands/microphone_choice.hpp"
#include "commands/print_out.hpp"
#include "commands/run_agent.hpp"
#include "commands/select_av_channel.hpp"
#include "commands/service_verbs.hpp"
#include "commands/set_audio_device.hpp"
#include "commands/setup_wizard.hpp"
#include "commands/status/status_command.hpp"
#include "commands/unavailable.hpp"
#include "core/auth/login.hpp"
#include "core/config/config_manager.hpp"
#include "core/logging/cli_paths.hpp"
#include "core/logging/init_logging.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/command_client.hpp"
#include "daemon/ipc_listener.hpp"
#include "platform/audio_io/port_audio_host.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tl::commands {

namespace {

using core::CliCommand;

bool action_is_inspection(const std::optional<core::ConfigRaw>& action) {
  return action && (std::holds_alternative<core::ConfigRaw::Get>(action->action) ||
                    std::holds_alternative<core::ConfigRaw::List>(action->action));
}

// The locked load-or-create for commands that may write; without lock or
// write for the inspecting ones.
Result<core::ConfigManager> open_configuration(const core::ConfigChoice& choice, bool read_only) {
  if (read_only) return core::ConfigManager::open_read_only(choice.path);
  return core::ConfigManager::create(choice.path);
}

// What the steps before a command decided, for the command's own flow.
struct Prepared {
  // Absent for the service commands, which run without it.
  std::optional<core::ConfigManager> config;
  core::ConfigChoice choice;
  std::filesystem::path log_path;
};

// Steps before any command runs: choose the configuration, apply the profile
// rule, open the configuration and start logging.
Result<Prepared> prepare(const core::StartupContext& ctx, const core::Cli& cli) {
  auto choice = core::choose_config_file(cli.config, ctx.config_env, ctx.home, ctx.cwd);
  if (!choice) return fail(std::move(choice.error()));
  if (!choice->is_default && needs_default_config(cli.command)) return fail(std::string(kDefaultProfileRequired));
  if (is_service_command(cli.command)) return Prepared{std::nullopt, std::move(*choice), {}};
  // Before the configuration is opened, and so before its lock is taken.
  if (const auto* raw = std::get_if<CliCommand::ConfigRaw>(&cli.command.value))
    if (auto refused = refuse_unsavable_value(raw->action); !refused) return fail(std::move(refused.error()));
  if (const auto* setup = std::get_if<CliCommand::Config>(&cli.command.value))
    if (auto refused = refuse_unsavable_value(setup->action); !refused) return fail(std::move(refused.error()));

  auto config = open_configuration(*choice, opens_read_only(cli.command));
  if (!config) return fail(std::move(config.error()));

  const core::LoggingConfig logging = config->in_memory().logging;
  auto log_path = core::choose_log_file(ctx.log_file_env, ctx.home, ctx.cwd, choice->path, logging.log_file);
  if (!log_path) return fail(std::move(log_path.error()));
  core::init_logging(core::LoggingOptions{
      .debug = cli.debug,
      .is_run = cli.command.is<CliCommand::Run>(),
      .level = logging.level,
      .console_logging = logging.console_logging,
      .log_path = *log_path,
  });

  return Prepared{std::move(*config), std::move(*choice), std::move(*log_path)};
}

std::filesystem::path logs_file(const core::CliCommand::Logs& logs, const core::StartupContext& ctx,
                                const std::filesystem::path& log_path) {
  switch (logs.location) {
    case core::LogLocation::system: return std::filesystem::path(kSystemLogPath);
    case core::LogLocation::user: return ctx.home / ".tessaraloom" / "logs" / "agent.log";
    case core::LogLocation::automatic: break;
  }
  return log_path;
}

Result<> print_log_tail(const std::filesystem::path& file, std::uint64_t lines) {
  auto tail = read_log_tail(file, lines);
  if (!tail) return std::unexpected(tail.error());
  return print_out(*tail);
}

// The command's own live state starts empty; selection works on the
// saved session.
boost::asio::awaitable<Result<>> select_saved_channel(core::ConfigManager config) {
  core::LiveAgentState live;
  core::CliAgentStateStore store(config);
  auto load = live.load_saved(store);
  auto loaded = co_await std::move(load);
  if (!loaded) co_return fail("Could not load saved authentication: " + loaded.error().message());
  // The command's one route to the backend; it outlives every call below.
  core::BackendClient backend = core::BackendClient::create();
  auto flow = select_av_channel(backend, live, config);
  co_return co_await std::move(flow);
}

std::string device_list(const std::vector<audio::AudioDeviceEntry>& devices) {
  std::string out = "Available Audio Input Devices:\n";
  for (const auto& d : devices) {
    out += "  " + utf8::printable(d.name);
    if (d.is_default) out += " (default)";
    if (d.is_selected) out += " [selected]";
    out += "\n";
  }
  return out;
}

// "default" is the system default, never a device of that name; any other
// name must be listed. Without a device the user picks one from the list, 0
// for the system default.
boost::asio::awaitable<Result<>> set_audio_device(core::ConfigManager config, std::optional<std::string> given) {
  core::LiveAgentState live;
  {
    core::CliAgentStateStore store(config);
    auto loaded = co_await live.load_saved(store);
    if (!loaded) co_return loaded;
  }
  audio::AudioManager audio(config, audio_io::make_port_audio_host());
  std::optional<std::string> device;
  if (given) {
    if (*given != "default") {
      if (auto listed = require_listed_device(audio::list_audio_devices(audio), *given); !listed) co_return listed;
      device = *given;
    }
  } else {
    const std::vector<audio::AudioDeviceEntry> devices = audio::list_audio_devices(audio);
    if (devices.empty())
      co_return fail("No audio input devices found. Connect a microphone, then run tessaraloom-agent audio-devices.");
    auto choice = ask_microphone(devices, /*allow_default=*/true);
    if (!choice) co_return std::unexpected(choice.error());
    if (!choice->system_default) device = devices[choice->index].name;
  }
  // The command's one route to the backend; it outlives every call below.
  core::BackendClient backend = core::BackendClient::create();
  auto change = send_set_audio_device(backend, live, audio, device);
  auto changed = co_await std::move(change);
  if (!changed) co_return changed;
  if (!given)
    co_return print_out(
        "Microphone preference saved; device update requested. Check tessaraloom-agent status for live capture.\n");
  if (!device)
    co_return print_out(
        "System default preference saved; device update requested. Check tessaraloom-agent status for live "
        "capture.\n");
  co_return print_out("Preference saved for " + utf8::printable(*device) +
                      ". Device update requested; check tessaraloom-agent status for live capture.\n");
}

}  // namespace

Failure unavailable_command(std::string_view name) {
  return Failure(fmt::format("The {} command is not available in this build", name));
}

bool needs_default_config(const CliCommand& command) {
  if (const auto* config = std::get_if<CliCommand::Config>(&command.value)) return !config->action.has_value();
  return command.is<CliCommand::Run>() || is_service_command(command) || command.is<CliCommand::SetAudioDevice>() ||
         command.is<CliCommand::SelectAvChannel>();
}

bool is_service_command(const CliCommand& command) { return service_action(command).has_value(); }

bool opens_read_only(const CliCommand& command) {
  if (command.is<CliCommand::Status>() || command.is<CliCommand::Logs>() || command.is<CliCommand::AudioDevices>())
    return true;
  if (const auto* config = std::get_if<CliCommand::Config>(&command.value)) return action_is_inspection(config->action);
  if (const auto* raw = std::get_if<CliCommand::ConfigRaw>(&command.value))
    return !raw->action.has_value() || action_is_inspection(raw->action);
  return false;
}

boost::asio::awaitable<Result<>> run_command(core::StartupContext ctx, core::Cli cli) {
  auto prepared = prepare(ctx, cli);
  if (!prepared) co_return fail(std::move(prepared.error()));
  std::optional<core::ConfigManager> config = std::move(prepared->config);

  if (const std::optional<ServiceAction> action = service_action(cli.command)) {
    ServiceControl control = service_control(ctx.home);
    co_return co_await run_service_action(*action, std::move(control));
  }

  if (const auto* login = std::get_if<CliCommand::Login>(&cli.command.value)) {
    // The command's one route to the backend; it outlives every call below.
    core::BackendClient backend = core::BackendClient::create();
    core::LiveAgentState live;
    auto flow = core::login(backend, live, std::move(*config), login->method);
    co_return co_await std::move(flow);
  }
  if (const auto* status = std::get_if<CliCommand::Status>(&cli.command.value)) {
    const bool is_default = prepared->choice.is_default;
    std::optional<std::filesystem::path> socket;
    if (is_default) socket = ctx.home / ".tessaraloom" / daemon::kStatusSocketName;
    auto report = run_status(std::move(*config), is_default, std::move(socket), status->json);
    co_return co_await std::move(report);
  }
  if (const auto* raw = std::get_if<CliCommand::ConfigRaw>(&cli.command.value))
    co_return run_config_raw(*config, raw->action);
  if (const auto* setup = std::get_if<CliCommand::Config>(&cli.command.value)) {
    if (setup->action) co_return run_config_raw(*config, setup->action);
    auto wizard = run_setup_wizard(std::move(*config), audio_io::make_port_audio_host(), daemon::command_socket_path());
    co_return co_await std::move(wizard);
  }
  if (const auto* logs = std::get_if<CliCommand::Logs>(&cli.command.value))
    co_return print_log_tail(logs_file(*logs, ctx, prepared->log_path), logs->lines);
  if (cli.command.is<CliCommand::Logout>()) {
    auto flow = run_logout(std::move(*config));
    co_return co_await std::move(flow);
  }
  if (cli.command.is<CliCommand::SelectAvChannel>()) {
    auto flow = select_saved_channel(std::move(*config));
    co_return co_await std::move(flow);
  }
  if (cli.command.is<CliCommand::AudioDevices>()) {
    audio::AudioManager audio(std::move(*config), audio_io::make_port_audio_host());
    co_return print_out(device_list(audio::list_audio_devices(audio)));
  }
  if (const auto* set = std::get_if<CliCommand::SetAudioDevice>(&cli.command.value)) {
    auto flow = set_audio_device(std::move(*config), set->device);
    co_return co_await std::move(flow);
  }
  if (cli.command.is<CliCommand::Run>()) {
    auto flow = run_agent(std::move(*config), ctx.home);
    co_return co_await std::move(flow);
  }
  if (cli.command.is<CliCommand::Update>()) co_return fail("Update dispatch invariant failed");
  if (is_service_command(cli.command)) co_return fail("Service command dispatch invariant failed");
  co_return fail(unavailable_command(cli.command.name()));
}

}  // namespace tl::commands
