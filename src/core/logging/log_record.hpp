#pragma once
// One log record as one line:
//   "[2026-12-16T13:20:01.123Z INFO  tessaraloom_cli_agent::config] text"
// Further lines of a multi-line text are indented by four spaces.

#include "base/log.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tl::core {

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(log::Level level);

// RFC 3339 UTC with milliseconds and a "Z".
std::string rfc3339_millis(std::chrono::system_clock::time_point when);

// The whole line, newline included. `colour` paints the level for a terminal.
std::string format_record(std::chrono::system_clock::time_point when, log::Level level, std::string_view target,
                          std::string_view message, bool colour);

}  // namespace tl::core
