#include "core/logging/log_record.hpp"

#include <fmt/format.h>

#include <ctime>

namespace tl::core {

std::string_view level_name(log::Level level) {
  switch (level) {
    case log::Level::error: return "ERROR";
    case log::Level::warn: return "WARN";
    case log::Level::info: return "INFO";
    case log::Level::debug: return "DEBUG";
    case log::Level::trace: return "TRACE";
    case log::Level::off: break;
  }
  return "OFF";
}

std::string rfc3339_millis(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ms_total = time_point_cast<milliseconds>(when).time_since_epoch().count();
  auto secs = static_cast<std::time_t>(ms_total / 1000);
  auto ms = static_cast<int>(ms_total % 1000);
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string format_record(std::chrono::system_clock::time_point when, log::Level level, std::string_view target,
                          std::string_view message, bool colour) {
  std::string out;
  out.reserve(48 + target.size() + message.size());
  out += '[';
  out += rfc3339_millis(when);
  out += ' ';
  std::string_view name = level_name(level);
  const char* paint = nullptr;
  if (colour) {
    switch (level) {
      case log::Level::error: paint = "\x1b[31m"; break;
      case log::Level::warn: paint = "\x1b[33m"; break;
      case log::Level::info: paint = "\x1b[32m"; break;
      case log::Level::debug: paint = "\x1b[34m"; break;
      default: paint = "\x1b[36m"; break;
    }
  }
  if (paint != nullptr) out += paint;
  out += name;
  if (paint != nullptr) out += "\x1b[0m";
  // Padding stays outside the colour codes so columns line up either way.
  for (std::size_t i = name.size(); i < 5; ++i) out += ' ';
  out += ' ';
  out += target;
  out += "] ";
  for (char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

}  // namespace tl::core
