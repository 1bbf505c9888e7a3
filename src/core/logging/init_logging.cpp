#include "core/logging/init_logging.hpp"

#include "core/logging/log_record.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace tl::core {

namespace {

void warn_on_stderr(const std::string& text) {
  std::lock_guard lock(stderr_lock());
  (void)write_all(STDERR_FILENO, "warning: " + text + "\n");
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

LogEnvironment LogEnvironment::from_process() {
  return LogEnvironment{env("TESSARALOOM_LOG"), env("TESSARALOOM_LOG_STYLE")};
}

AgentLogger::AgentLogger(LogFilter filter, std::unique_ptr<LogOutput> output, bool colour)
    : filter_(std::move(filter)), output_(std::move(output)), colour_(colour) {}

bool AgentLogger::enabled(log::Level level, std::string_view target) const { return filter_.enabled(level, target); }

void AgentLogger::write(log::Level level, std::string_view target, std::string_view message) {
  if (!filter_.enabled(level, target) || !filter_.matches(message)) return;
  std::string record = format_record(std::chrono::system_clock::now(), level, target, message, colour_);
  // A record that cannot be written is lost; logging never fails the caller.
  (void)output_->write(record);
}

std::unique_ptr<AgentLogger> build_logger(const LoggingOptions& options, const LogEnvironment& environment) {
  log::Level base = log::Level::warn;
  if (options.is_run) base = parse_level(options.level).value_or(log::Level::info);
  LogFilter filter(base);
  if (environment.filter) filter.apply(*environment.filter, warn_on_stderr);
  if (options.debug) filter.set_default(log::Level::debug);

  std::unique_ptr<LogOutput> output;
  if (options.is_run) {
    if (auto fd = open_log_file(options.log_path))
      output = std::make_unique<TeeLogWriter>(*fd, options.debug || options.console_logging);
    else {
      std::lock_guard lock(stderr_lock());
      (void)write_all(STDERR_FILENO, "Warning: cannot open the configured log file; diagnostics will use stderr.\n");
    }
  }
  if (!output) output = std::make_unique<StderrOutput>();

  bool colour = false;
  const std::string style = environment.style.value_or("");
  if (style == "always")
    colour = true;
  else if (style != "never")
    colour = output->is_terminal();
  // Files are never coloured, whatever the style asks.
  if (dynamic_cast<TeeLogWriter*>(output.get()) != nullptr) colour = false;

  return std::make_unique<AgentLogger>(std::move(filter), std::move(output), colour);
}

void init_logging(const LoggingOptions& options) {
  // Once installed, the logger stays; a second set-up must not even create a file.
  if (log::detail::current() != nullptr) return;
  auto logger = build_logger(options, LogEnvironment::from_process());
  log::Level max = logger->filter().max_level();
  log::install(std::move(logger), max);
}

}  // namespace tl::core
