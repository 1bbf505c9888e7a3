#pragma once
// Which records pass: a default level, per-target levels and an optional text
// pattern, read from directives such as
//   "info,livekit::rtc_engine=debug,tessaraloom_cli_agent/connect"
// (see docs/logging.md).

#include "base/log.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tl::core {

// Level names match without regard to case: off, error, warn, info, debug, trace.
std::optional<log::Level> parse_level(std::string_view name);

class LogFilter {
 public:
  explicit LogFilter(log::Level default_level) : default_level_(default_level) {}

  // Applies comma-separated directives on top of the current default. A bare
  // level replaces the default; "target=level" sets a target and the targets
  // below it; a bare target lets everything of it through; "/pattern" at the
  // end keeps only records whose text matches. Invalid directives are skipped
  // and reported through `warn`.
  void apply(std::string_view directives, const std::function<void(const std::string&)>& warn);

  // The level for targets without a directive of their own.
  void set_default(log::Level level) { default_level_ = level; }

  bool enabled(log::Level level, std::string_view target) const;
  bool matches(std::string_view message) const;
  // The most verbose level any directive lets through.
  log::Level max_level() const;

 private:
  struct Directive {
    std::string target;
    log::Level level;
  };
  log::Level default_level_;
  std::vector<Directive> directives_;
  std::shared_ptr<const std::regex> pattern_;
};

}  // namespace tl::core
