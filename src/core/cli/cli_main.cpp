#include "core/cli/cli_main.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace tl::core {

namespace asio = boost::asio;

asio::awaitable<int> async_main(std::span<const std::string> args, const EntryPoints& entry) {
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
  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> workers;
  try {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 2;
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([&runtime] { runtime.run(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }

  int status = 1;
  try {
    status = asio::co_spawn(runtime, async_main(args, entry), asio::use_future).get();
  } catch (const std::exception& e) {
    // Nothing below is meant to throw; should something slip through, it is
    // still reported as one failure line rather than a crash.
    status = entry.print_error(Failure(e.what()));
  }

  // Pending tasks are dropped with the runtime.
  work.reset();
  runtime.stop();
  for (auto& t : workers) t.join();
  return status;
}

}  // namespace tl::core
