#pragma once
// Installs the process-wide logger behind the tl::log facade.
//
// Environment (see docs/logging.md):
//   TESSARALOOM_LOG        filter directives, e.g. "info,livekit::rtc_engine=debug"
//   TESSARALOOM_LOG_STYLE  "never", "always", or anything else for colour on a terminal

#include "base/log.hpp"
#include "core/logging/log_filter.hpp"
#include "core/logging/log_output.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tl::core {

// What the logger set-up needs of the command and of the `logging` section.
struct LoggingOptions {
  bool debug = false;   // --debug
  bool is_run = false;  // only `run` logs to its file at the configured level
  std::string level = "info";
  bool console_logging = true;
  std::filesystem::path log_path;
};

// The two environment variables, as read at set-up.
struct LogEnvironment {
  std::optional<std::string> filter;
  std::optional<std::string> style;
  static LogEnvironment from_process();
};

class AgentLogger final : public log::Logger {
 public:
  AgentLogger(LogFilter filter, std::unique_ptr<LogOutput> output, bool colour);
  bool enabled(log::Level level, std::string_view target) const override;
  void write(log::Level level, std::string_view target, std::string_view message) override;

  const LogFilter& filter() const { return filter_; }
  LogOutput& output() { return *output_; }
  bool colour() const { return colour_; }

 private:
  LogFilter filter_;
  std::unique_ptr<LogOutput> output_;
  bool colour_;
};

// The logger init_logging would install, without installing it. Warnings about
// the environment or the log file go to standard error.
std::unique_ptr<AgentLogger> build_logger(const LoggingOptions& options, const LogEnvironment& env);

// Builds and installs the logger; never fails. A second call changes nothing.
void init_logging(const LoggingOptions& options);

}  // namespace tl::core
