#include "core/cli/cli_main.hpp"

#include "platform/async/runtime.hpp"

#include <cstdio>
#include <cstdlib>

namespace tl::core {

boost::asio::awaitable<int> async_main(std::span<const std::string> args, const EntryPoints& entry) {
  ParseOutcome parsed = parse_command_line(args);
  if (const int* status = std::get_if<int>(&parsed)) co_return *status;
  Cli cli = std::get<Cli>(std::move(parsed));

  Result<> outcome;
  if (auto* update = std::get_if<CliCommand::Update>(&cli.command.value)) {
    // Update gathers nothing: it must work with HOME unset or the working
    // directory deleted, which is how a broken install is repaired.
    outcome = co_await entry.run_update(update->options);
  } else {
    Result<StartupContext> ctx = gather_startup_context();
    if (!ctx)
      outcome = std::unexpected(std::move(ctx.error()));
    else
      outcome = co_await entry.run_command(std::move(*ctx), std::move(cli));
  }
  if (outcome) co_return entry.print_error(std::nullopt);
  co_return entry.print_error(std::move(outcome.error()));
}

int cli_main(std::span<const std::string> args, const EntryPoints& entry) {
  auto runtime = async::MultiThreadRuntime::build();
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().full().c_str());
    std::fflush(stderr);
    std::abort();
  }
  Result<int> status = (*runtime)->block_on(async_main(args, entry));
  // Pending tasks are dropped with the runtime.
  (*runtime)->shutdown();
  // Nothing below is meant to throw; should something slip through, it is
  // still reported as one failure line rather than a crash.
  if (!status) return entry.print_error(std::move(status.error()));
  return *status;
}

}  // namespace tl::core
