#include "core/logging/log_filter.hpp"

#include "core/logging/init_logging.hpp"
#include "core/logging/log_record.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tl::core {
namespace {

using log::Level;

TEST(LogFilter, DirectivesSetLevelsPerTarget) {
  std::vector<std::string> warnings;
  LogFilter f(Level::warn);
  f.apply("info,livekit::rtc_engine=debug,noisy=off,bad=loud,a=b=c,tessaraloom_cli_agent",
          [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(warnings.size(), 2u);

  struct Case {
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {Level::info, "src_core::managers::livekit", true},  // bare level replaced the base
      {Level::debug, "src_core::managers::livekit", false},
      {Level::debug, "livekit::rtc_engine", true},
      {Level::debug, "livekit::rtc_engine::rtc_session", true},  // below the target
      {Level::trace, "livekit::rtc_engine", false},
      {Level::debug, "livekit::rtc_engineering", false},  // not below it
      {Level::error, "noisy::part", false},
      {Level::trace, "tessaraloom_cli_agent::auth", true},  // bare target: everything
  };
  for (const auto& c : cases) EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.target;
  EXPECT_EQ(f.max_level(), Level::trace);
}

TEST(LogFilter, PatternKeepsMatchingRecordsOnly) {
  LogFilter f(Level::info);
  f.apply("debug/connect(ed)?", [](const std::string&) {});
  EXPECT_TRUE(f.enabled(Level::debug, "x"));
  EXPECT_TRUE(f.matches("socket connected"));
  EXPECT_FALSE(f.matches("socket closed"));
}

TEST(LogLevels, RunUsesConfiguredLevelOthersWarnDebugFlagWins) {
  struct Case {
    bool is_run;
    bool debug;
    std::string level;
    std::optional<std::string> env;
    Level expected_default;
  };
  const std::vector<Case> cases = {
      {true, false, "verbose", {}, Level::info},  // not a level name
      {true, false, "DEBUG", {}, Level::debug},   // names match without case
      {true, false, "error", {}, Level::error},
      {false, false, "debug", {}, Level::warn},  // only run reads the level
      {false, true, "error", {}, Level::debug},
      {true, true, "error", {}, Level::debug},
      {false, false, "info", "trace", Level::trace},  // environment replaces the base
      {false, true, "info", "trace", Level::debug},   // and --debug replaces that
  };
  tl::test::TempDir tmp;
  for (const auto& c : cases) {
    LoggingOptions o{.debug = c.debug,
                     .is_run = c.is_run,
                     .level = c.level,
                     .console_logging = false,
                     .log_path = tmp.path() / "agent.log"};
    auto logger = build_logger(o, LogEnvironment{c.env, std::string("never")});
    EXPECT_EQ(logger->filter().max_level(), c.expected_default) << c.level << " run=" << c.is_run;
  }
}

TEST(LogRecord, LineFormat) {
  using namespace std::chrono;
  auto when = sys_days{year{2026} / 12 / 16} + hours{13} + minutes{4} + seconds{5} + milliseconds{7};
  EXPECT_EQ(format_record(when, Level::info, "tessaraloom_cli_agent::config", "hello", false),
            "[2026-12-16T13:04:05.007Z INFO  tessaraloom_cli_agent::config] hello\n");
  EXPECT_EQ(format_record(when, Level::error, "t", "first\nsecond", false),
            "[2026-12-16T13:04:05.007Z ERROR t] first\n    second\n");
  EXPECT_EQ(format_record(when, Level::warn, "t", "m", true), "[2026-12-16T13:04:05.007Z \x1b[33mWARN\x1b[0m  t] m\n");
}

}  // namespace
}  // namespace tl::core
