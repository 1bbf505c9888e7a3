#include "commands/run_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tl::commands {
namespace {

core::CliCommand command(std::vector<std::string> args) {
  args.insert(args.begin(), "tessaraloom-agent");
  auto r = core::parse_command_line(args);
  EXPECT_TRUE(std::holds_alternative<core::Cli>(r));
  return std::holds_alternative<core::Cli>(r) ? std::get<core::Cli>(r).command : core::CliCommand{};
}

TEST(DispatchRules, WhichCommandsNeedTheDefaultConfigOpenReadOnlyOrSkipIt) {
  struct Case {
    std::vector<std::string> args;
    bool needs_default;
    bool service;
    bool read_only;
  };
  const std::vector<Case> cases = {
      {{"run"}, true, false, false},
      {{"start"}, true, true, false},
      {{"stop"}, true, true, false},
      {{"restart"}, true, true, false},
      {{"install-service"}, true, true, false},
      {{"uninstall-service"}, true, true, false},
      {{"set-audio-device", "d"}, true, false, false},
      {{"select-av-channel"}, true, false, false},
      {{"config"}, true, false, false},
      {{"config", "set", "k", "v"}, false, false, false},
      {{"config", "reset"}, false, false, false},
      {{"config", "get", "k"}, false, false, true},
      {{"config", "list"}, false, false, true},
      {{"config-raw"}, false, false, true},
      {{"config-raw", "get", "k"}, false, false, true},
      {{"config-raw", "list"}, false, false, true},
      {{"config-raw", "set", "k", "v"}, false, false, false},
      {{"config-raw", "reset"}, false, false, false},
      {{"status"}, false, false, true},
      {{"logs"}, false, false, true},
      {{"audio-devices"}, false, false, true},
      {{"login"}, false, false, false},
      {{"logout"}, false, false, false},
  };
  for (const auto& c : cases) {
    auto cmd = command(c.args);
    EXPECT_EQ(needs_default_config(cmd), c.needs_default) << c.args.front();
    EXPECT_EQ(is_service_command(cmd), c.service) << c.args.front();
    EXPECT_EQ(opens_read_only(cmd), c.read_only) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tl::commands
