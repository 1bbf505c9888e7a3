#pragma once
// The command-line grammar as records: what each of the sixteen commands
// receives after a successful parse. The parser itself (CLI11) stays in cli.cpp.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tl::core {

struct UpdateOptions {
  bool check = false;
  bool yes = false;
  bool json = false;
  std::optional<std::filesystem::path> from;
  bool operator==(const UpdateOptions&) const = default;
};

// The action of `config` and `config-raw`.
struct ConfigRaw {
  struct Set {
    std::string key;
    std::string value;
    bool operator==(const Set&) const = default;
  };
  struct Get {
    std::string key;
    bool operator==(const Get&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Reset {
    bool operator==(const Reset&) const = default;
  };
  std::variant<Set, Get, List, Reset> action;

  static bool is_action_name(std::string_view name);
  bool operator==(const ConfigRaw&) const = default;
};

// `auto` is a keyword: the first value is spelled `automatic` in code and
// "auto" on the command line.
enum class LogLocation { automatic = 0, system = 1, user = 2 };

enum class LoginMethod { interactive = 0, agent_code = 1, username_password = 2, jwt = 3 };

struct EnumValue {
  std::string_view name;
  std::string_view help;  // empty when the value has no help text
};
// Values in variant order, as the parser matches and the help lists them.
std::span<const EnumValue> log_location_values();
std::span<const EnumValue> login_method_values();
std::string_view name_of(LogLocation location);
std::string_view name_of(LoginMethod method);

struct CliCommand {
  struct Update {
    UpdateOptions options;
    bool operator==(const Update&) const = default;
  };
  struct Run {
    bool operator==(const Run&) const = default;
  };
  struct Start {
    bool operator==(const Start&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Restart {
    bool operator==(const Restart&) const = default;
  };
  struct Status {
    bool json = false;
    bool operator==(const Status&) const = default;
  };
  struct Config {
    std::optional<::tl::core::ConfigRaw> action;
    bool operator==(const Config&) const = default;
  };
  struct ConfigRaw {
    std::optional<::tl::core::ConfigRaw> action;
    bool operator==(const ConfigRaw&) const = default;
  };
  struct Logs {
    std::size_t lines = 50;
    LogLocation location = LogLocation::automatic;
    bool operator==(const Logs&) const = default;
  };
  struct InstallService {
    bool operator==(const InstallService&) const = default;
  };
  struct UninstallService {
    bool operator==(const UninstallService&) const = default;
  };
  struct Login {
    LoginMethod method = LoginMethod::interactive;
    bool operator==(const Login&) const = default;
  };
  struct Logout {
    bool operator==(const Logout&) const = default;
  };
  struct AudioDevices {
    bool operator==(const AudioDevices&) const = default;
  };
  struct SetAudioDevice {
    // Absent: the user picks from the list.
    std::optional<std::string> device;
    bool operator==(const SetAudioDevice&) const = default;
  };
  struct SelectAvChannel {
    bool operator==(const SelectAvChannel&) const = default;
  };

  // Variant order is the help order and the command number (0 to 15).
  std::variant<Update, Run, Start, Stop, Restart, Status, Config, ConfigRaw, Logs, InstallService, UninstallService,
               Login, Logout, AudioDevices, SetAudioDevice, SelectAvChannel>
      value;

  std::size_t number() const { return value.index(); }
  // The subcommand's name as typed on the command line ("set-audio-device").
  std::string_view name() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool operator==(const CliCommand&) const = default;
};

struct Cli {
  CliCommand command;
  std::optional<std::filesystem::path> config;
  bool debug = false;
  bool operator==(const Cli&) const = default;
};

// Either the parsed command line, or the exit status to end the process with
// after the parser has printed help (stdout, 0), the version (stdout, 0) or a
// rejection with its usage (stderr, 2).
using ParseOutcome = std::variant<Cli, int>;

// `args` holds every process argument, the program path first.
ParseOutcome parse_command_line(std::span<const std::string> args);

}  // namespace tl::core
