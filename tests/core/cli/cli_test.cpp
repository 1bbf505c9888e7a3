#include "core/cli/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tl::core {
namespace {

using Args = std::vector<std::string>;

ParseOutcome parse(Args args) {
  args.insert(args.begin(), "tessaraloom-agent");
  return parse_command_line(args);
}

Cli parsed(const Args& args) {
  auto r = parse(args);
  EXPECT_TRUE(std::holds_alternative<Cli>(r)) << "rejected: " << testing::PrintToString(args);
  return std::holds_alternative<Cli>(r) ? std::get<Cli>(r) : Cli{};
}

template <class T>
Cli only(T command) {
  Cli cli;
  cli.command.value = std::move(command);
  return cli;
}

struct Case {
  Args args;
  Cli expected;
};

TEST(CommandLine, ParsesEveryCommandWithItsFieldsAndDefaults) {
  const std::vector<Case> cases = {
      {{"update"}, only(CliCommand::Update{})},
      {{"update", "--check", "--json", "-y", "--from", "/tmp/b"},
       only(CliCommand::Update{UpdateOptions{true, true, true, std::filesystem::path("/tmp/b")}})},
      {{"run"}, only(CliCommand::Run{})},
      {{"start"}, only(CliCommand::Start{})},
      {{"stop"}, only(CliCommand::Stop{})},
      {{"restart"}, only(CliCommand::Restart{})},
      {{"status"}, only(CliCommand::Status{false})},
      {{"status", "--json"}, only(CliCommand::Status{true})},
      {{"doctor"}, only(CliCommand::Status{false})},
      {{"config"}, only(CliCommand::Config{})},
      {{"setup"}, only(CliCommand::Config{})},
      {{"config", "set", "k", "v"}, only(CliCommand::Config{ConfigRaw{ConfigRaw::Set{"k", "v"}}})},
      {{"config-raw"}, only(CliCommand::ConfigRaw{})},
      {{"config-raw", "get", "k"}, only(CliCommand::ConfigRaw{ConfigRaw{ConfigRaw::Get{"k"}}})},
      {{"config-raw", "list"}, only(CliCommand::ConfigRaw{ConfigRaw{ConfigRaw::List{}}})},
      {{"config-raw", "reset"}, only(CliCommand::ConfigRaw{ConfigRaw{ConfigRaw::Reset{}}})},
      {{"logs"}, only(CliCommand::Logs{50, LogLocation::automatic})},
      {{"logs", "-l", "+7", "--location", "user"}, only(CliCommand::Logs{7, LogLocation::user})},
      {{"logs", "--lines", "0"}, only(CliCommand::Logs{0, LogLocation::automatic})},
      {{"logs", "--lines", "20000"}, only(CliCommand::Logs{20000, LogLocation::automatic})},
      {{"install-service"}, only(CliCommand::InstallService{})},
      {{"uninstall-service"}, only(CliCommand::UninstallService{})},
      {{"login"}, only(CliCommand::Login{LoginMethod::interactive})},
      {{"login", "-m", "username-password"}, only(CliCommand::Login{LoginMethod::username_password})},
      {{"login", "--method", "jwt"}, only(CliCommand::Login{LoginMethod::jwt})},
      {{"logout"}, only(CliCommand::Logout{})},
      {{"audio-devices"}, only(CliCommand::AudioDevices{})},
      {{"set-audio-device", "USB Mic"}, only(CliCommand::SetAudioDevice{"USB Mic"})},
      // A device named like a command is still the device.
      {{"set-audio-device", "start"}, only(CliCommand::SetAudioDevice{"start"})},
      // Without a device the user picks one from the list.
      {{"set-audio-device"}, only(CliCommand::SetAudioDevice{})},
      {{"select-av-channel"}, only(CliCommand::SelectAvChannel{})},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.args), c.expected) << testing::PrintToString(c.args);
}

TEST(CommandLine, GlobalOptionsGoBeforeOrAfterTheSubcommand) {
  Cli expected{CliCommand{CliCommand::Status{}}, std::filesystem::path("/tmp/x.json"), true};
  EXPECT_EQ(parsed({"status", "--config", "/tmp/x.json", "-d"}), expected);
  EXPECT_EQ(parsed({"--config", "/tmp/x.json", "--debug", "status"}), expected);
  EXPECT_EQ(parsed({"-c", "/tmp/x.json", "doctor", "-d"}), expected);
  Cli nested{CliCommand{CliCommand::ConfigRaw{ConfigRaw{ConfigRaw::Get{"k"}}}}, std::filesystem::path("p"), false};
  EXPECT_EQ(parsed({"config-raw", "get", "k", "-c", "p"}), nested);
}

TEST(CommandLine, NumbersAndNamesFollowTheHelpOrder) {
  EXPECT_EQ(parsed({"update"}).command.number(), 0u);
  EXPECT_EQ(parsed({"config-raw"}).command.name(), "config-raw");
  EXPECT_EQ(parsed({"select-av-channel"}).command.number(), 15u);
  EXPECT_EQ(name_of(LogLocation::automatic), "auto");
  EXPECT_EQ(name_of(LoginMethod::agent_code), "agent-code");
  EXPECT_TRUE(ConfigRaw::is_action_name("reset"));
  EXPECT_FALSE(ConfigRaw::is_action_name("Set"));
}

TEST(CommandLine, RejectionsEndWithStatusTwo) {
  const std::vector<Args> rejected = {
      {"--debug"},                                     // options but no subcommand
      {"bogus"},                                       // unknown subcommand
      {"status", "--bogus"},                           // unknown option
      {"logs", "--lines", "-5"},                       // not an unsigned integer
      {"logs", "--lines", "ten"},                      //
      {"logs", "--lines", "99999999999999999999999"},  // overflow
      {"logs", "--location", "home"},                  // outside the value set
      {"login", "--method", "JWT"},                    // matching is case-sensitive
      {"update", "--json"},                            // --json requires --check
      {"config-raw", "get"},                           // missing key
      {"config", "set", "k"},                          // missing value
      {"--config", "", "status"},                      // empty path
      {"update", "--from", ""},                        // empty path
      {"set-audio-device", "\xff\xfe"},                // not UTF-8
      {"help", "nope"},                                // help for an unknown command
      {"status", "-V"},                                // the version belongs to the root only
      {"config", "set", "k", "v", "--version"},
  };
  for (const auto& args : rejected) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<int>(r)) << testing::PrintToString(args);
    EXPECT_EQ(std::get<int>(r), 2) << testing::PrintToString(args);
  }
}

TEST(CommandLine, HelpAndVersionEndWithStatusZero) {
  for (const Args& args : std::vector<Args>{{"--help"},
                                            {"-h"},
                                            {"help"},
                                            {"help", "logs"},
                                            {"logs", "-h"},
                                            {"-V"},
                                            {"--version"},
                                            {"config", "set", "--help"}}) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<int>(r)) << testing::PrintToString(args);
    EXPECT_EQ(std::get<int>(r), 0) << testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace tl::core
