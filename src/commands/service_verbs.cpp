#include "commands/service_verbs.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/timer.hpp"

namespace tl::commands {
namespace {

// The operation between its two records; the second only on success.
Result<> logged(const std::function<Result<>()>& operation, std::string_view before, std::string_view after) {
  log::info(log::target::cli, "{}", before);
  auto done = operation();
  if (done) log::info(log::target::cli, "{}", after);
  return done;
}

Result<> start(const ServiceControl& control) {
  return logged(control.start, "Starting TessaraLoom agent as a system service/daemon...",
                "Service started successfully!");
}

Result<> stop(const ServiceControl& control) {
  return logged(control.stop, "Stopping TessaraLoom agent system service/daemon...", "Service stopped successfully!");
}

}  // namespace

std::optional<ServiceAction> service_action(const core::CliCommand& command) {
  using C = core::CliCommand;
  if (command.is<C::Start>()) return ServiceAction::start;
  if (command.is<C::Stop>()) return ServiceAction::stop;
  if (command.is<C::Restart>()) return ServiceAction::restart;
  if (command.is<C::InstallService>()) return ServiceAction::install;
  if (command.is<C::UninstallService>()) return ServiceAction::uninstall;
  return std::nullopt;
}

boost::asio::awaitable<Result<>> run_service_action(ServiceAction action, ServiceControl control) {
  switch (action) {
    case ServiceAction::start: co_return start(control);
    case ServiceAction::stop: co_return stop(control);
    case ServiceAction::install:
      co_return logged(control.install, "Installing TessaraLoom agent as system service...",
                       "Service installed successfully!");
    case ServiceAction::uninstall:
      co_return logged(control.uninstall, "Uninstalling TessaraLoom agent system service...",
                       "Service uninstalled successfully!");
    case ServiceAction::restart: break;
  }
  log::info(log::target::cli, "Restarting TessaraLoom agent system service/daemon...");
  auto stopped = stop(control);
  if (!stopped) co_return stopped;
  co_await async::sleep(kRestartPause);
  auto started = start(control);
  if (!started) co_return started;
  log::info(log::target::cli, "Service restarted successfully!");
  co_return Result<>{};
}

}  // namespace tl::commands
