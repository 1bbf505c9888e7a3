#include "commands/run_command.hpp"

#include "commands/service_verbs.hpp"
#include "commands/unavailable.hpp"
#include "core/auth/login.hpp"
#include "core/config/config_manager.hpp"
#include "core/logging/cli_paths.hpp"
#include "core/logging/init_logging.hpp"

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

// Steps before any command runs: choose the configuration, apply the profile
// rule, open the configuration and start logging. Gives the opened
// configuration, or nothing for the service commands, which run without it.
Result<std::optional<core::ConfigManager>> prepare(const core::StartupContext& ctx, const core::Cli& cli) {
  auto choice = core::choose_config_file(cli.config, ctx.config_env, ctx.home, ctx.cwd);
  if (!choice) return fail(std::move(choice.error()));
  if (!choice->is_default && needs_default_config(cli.command)) return fail(std::string(kDefaultProfileRequired));
  if (is_service_command(cli.command)) return std::optional<core::ConfigManager>{};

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
      .log_path = std::move(*log_path),
  });

  return std::optional<core::ConfigManager>(std::move(*config));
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
  std::optional<core::ConfigManager> config = std::move(*prepared);

  if (const std::optional<ServiceAction> action = service_action(cli.command)) {
    ServiceControl control = service_control(ctx.home);
    co_return co_await run_service_action(*action, std::move(control));
  }

  if (const auto* login = std::get_if<CliCommand::Login>(&cli.command.value)) {
    // The command's one route to the backend; it outlives every call below.
    core::BackendClient backend = core::BackendClient::create();
    auto flow = core::login(backend, std::move(*config), login->method);
    co_return co_await std::move(flow);
  }
  if (const auto* logs = std::get_if<CliCommand::Logs>(&cli.command.value)) {
    if (logs->lines < 1 || logs->lines > 10000) co_return fail("Choose --lines between 1 and 10000");
  }
  co_return fail(unavailable_command(cli.command.name()));
}

}  // namespace tl::commands
