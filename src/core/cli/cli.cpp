#include "core/cli/cli.hpp"

#include "base/utf8.hpp"
#include "base/version.hpp"

#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

namespace tl::core {

namespace {

constexpr const char* kProgram = "tessaraloom-agent";
const std::string kVersionText = "tessaraloom-agent " + std::string(kProjectVersion);
constexpr const char* kAbout = "TessaraLoom background audio agent (macOS/Linux)";
constexpr const char* kLongAbout =
    "TessaraLoom background audio agent (macOS/Linux). Run 'config' for interactive setup or "
    "'status' for offline diagnostics. Service management may require elevated privileges. "
    "Windows CLI is not supported.";

constexpr std::array<EnumValue, 3> kLogLocations{{{"auto", ""}, {"system", ""}, {"user", ""}}};
constexpr std::array<EnumValue, 4> kLoginMethods{{
    {"interactive", "Interactive authentication (choose method)"},
    {"agent-code", "Agent code authentication"},
    {"username-password", "Username and password authentication"},
    {"jwt", "JSON Web Token authentication"},
}};

// In variant order of CliCommand.
constexpr std::array<std::string_view, 16> kCommandNames{"update",
                                                         "run",
                                                         "start",
                                                         "stop",
                                                         "restart",
                                                         "status",
                                                         "config",
                                                         "config-raw",
                                                         "logs",
                                                         "install-service",
                                                         "uninstall-service",
                                                         "login",
                                                         "logout",
                                                         "audio-devices",
                                                         "set-audio-device",
                                                         "select-av-channel"};

constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// A failure of turning matches into a Cli; reported like any parser error.
struct CommandLineFailure {
  std::string message;
};

// Hidden aliases must stay out of the help; CLI11 lists them by default.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), sub->get_description(), column_width_);
    return out.str();
  }
};

const CLI::Validator kNotEmpty(
    [](std::string& v) -> std::string {
      return v.empty() ? std::string("a value is required but none was supplied") : std::string();
    },
    "");

const CLI::Validator kUtf8(
    [](std::string& v) -> std::string {
      return utf8::valid(v) ? std::string() : std::string("invalid UTF-8 was detected");
    },
    "");

// Decimal digits with an optional leading "+", within the machine word.
std::optional<std::size_t> parse_lines(std::string_view v, std::string* reason) {
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) {
    *reason = "cannot parse integer from empty string";
    return std::nullopt;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      *reason = "invalid digit found in string";
      return std::nullopt;
    }
  }
  std::size_t out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range) {
    *reason = "number too large to fit in target type";
    return std::nullopt;
  }
  return out;
}

const CLI::Validator kLines(
    [](std::string& v) -> std::string {
      std::string reason;
      return parse_lines(v, &reason) ? std::string() : reason;
    },
    "");

std::string choices_help(std::span<const EnumValue> values) {
  std::string out = "Possible values:";
  for (const auto& v : values) {
    out += "\n  - ";
    out += v.name;
    if (!v.help.empty()) {
      out += ": ";
      out += v.help;
    }
  }
  return out;
}

std::vector<std::string> names_of(std::span<const EnumValue> values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.emplace_back(v.name);
  return out;
}

struct ActionBindings {
  CLI::App* set = nullptr;
  CLI::App* get = nullptr;
  CLI::App* list = nullptr;
  CLI::App* reset = nullptr;
  CLI::App* help = nullptr;
  std::string set_key, set_value, get_key;
};

// Bound variables of the whole tree; read back by from_matches.
struct Tree {
  CLI::App app{kLongAbout, kProgram};
  std::array<CLI::App*, 16> commands{};
  CLI::App* help = nullptr;

  std::string config;
  bool debug = false;

  bool update_check = false, update_yes = false, update_json = false;
  std::string update_from;
  bool status_json = false;
  ActionBindings config_actions, config_raw_actions;
  std::string logs_lines = "50";
  std::string logs_location = "auto";
  std::string login_method = "interactive";
  std::string device;
};

// Adds the four actions of `config` and `config-raw`.
void add_actions(CLI::App* cmd, ActionBindings& b) {
  cmd->require_subcommand(0, 1);
  b.set = cmd->add_subcommand("set", "Set a configuration value");
  b.set->add_option("KEY", b.set_key, "Configuration key")->required()->check(kUtf8);
  b.set->add_option("VALUE", b.set_value, "Configuration value")->required()->check(kUtf8);
  b.get = cmd->add_subcommand("get", "Get a configuration value");
  b.get->add_option("KEY", b.get_key, "Configuration key")->required()->check(kUtf8);
  b.list = cmd->add_subcommand("list", "List all configuration");
  b.reset = cmd->add_subcommand("reset", "Reset configuration to defaults");
  // Like the root, a command with subcommands has its own `help`.
  b.help = cmd->add_subcommand("help", kHelpAbout);
  b.help->prefix_command();
  b.help->fallthrough(false);
}

void add_update_options(CLI::App* update, Tree& t) {
  auto* check =
      update->add_flag("--check", t.update_check, "Verify the latest release and show its version without installing");
  check->disable_flag_override();
  update->add_flag("-y,--yes", t.update_yes, "Install without an interactive confirmation (never restarts the service)")
      ->disable_flag_override();
  update->add_flag("--json", t.update_json, "Print machine-readable inspection results; requires --check")
      ->needs(check)
      ->disable_flag_override();
  update
      ->add_option("--from", t.update_from,
                   "Use a downloaded signed release bundle directory instead of the public feed")
      ->option_text("DIRECTORY")
      ->check(kNotEmpty);
}

// The version flag belongs to the root alone; without these hidden twins a
// subcommand would hand "-V" up to the root through the fall-through.
void hide_version_twins(std::span<CLI::App* const> commands) {
  std::vector<CLI::App*> pending(commands.begin(), commands.end());
  while (!pending.empty()) {
    CLI::App* c = pending.back();
    pending.pop_back();
    c->add_flag("-V,--version")->group("");
    for (CLI::App* nested : c->get_subcommands([](const CLI::App*) { return true; })) pending.push_back(nested);
  }
}

std::unique_ptr<Tree> build_tree() {
  auto t = std::make_unique<Tree>();
  CLI::App& app = t->app;
  app.formatter(std::make_shared<HelpFormatter>());
  app.get_formatter()->column_width(30);
  // Global options are accepted after the subcommand too.
  app.fallthrough();
  app.require_subcommand(1);
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", kVersionText, "Print version");
  app.add_option("-c,--config", t->config,
                 "Config file; overrides TESSARALOOM_CONFIG (default: ~/.tessaraloom/config.json)")
      ->option_text("CONFIG")
      ->check(kNotEmpty);
  // Flags take no value; CLI11 would otherwise read "--debug=false" as the
  // flag turned off. "--flag=true" still means the flag is given.
  app.add_flag("-d,--debug", t->debug, "Show debug diagnostics on stderr")->disable_flag_override();

  auto sub = [&](std::size_t i, const char* description) {
    CLI::App* c = app.add_subcommand(std::string(kCommandNames[i]), description);
    c->set_help_flag("-h,--help", "Print help");
    t->commands[i] = c;
    return c;
  };

  CLI::App* update =
      sub(0, "Check or install a signed CLI update without changing configuration or restarting capture");
  add_update_options(update, *t);

  sub(1, "Run in the foreground; Ctrl+C stops the agent");
  sub(2, "Start the installed service");
  sub(3, "Stop the installed service");
  sub(4, "Restart the installed service");
  CLI::App* status =
      sub(5, "Show saved configuration and live local status; does not contact Engine or enumerate hardware");
  status->alias("doctor");
  status->add_flag("--json", t->status_json)->disable_flag_override();
  CLI::App* config = sub(6, "Interactive setup; optional legacy set/get/list/reset delegates to config-raw");
  config->alias("setup");
  add_actions(config, t->config_actions);
  CLI::App* config_raw = sub(7, "Read/write custom configuration keys (list includes private saved credentials)");
  add_actions(config_raw, t->config_raw_actions);
  CLI::App* logs = sub(8, "Read existing logs without creating or rotating them");
  logs->add_option("-l,--lines", t->logs_lines)->option_text("LINES [default: 50]")->check(kLines);
  logs->add_option("--location", t->logs_location, choices_help(kLogLocations))
      ->option_text("LOCATION [default: auto]")
      ->check(CLI::IsMember(names_of(kLogLocations)));
  sub(9, "");
  sub(10, "");
  CLI::App* login = sub(11, "");
  login->add_option("-m,--method", t->login_method, choices_help(kLoginMethods))
      ->option_text("METHOD [default: interactive]")
      ->check(CLI::IsMember(names_of(kLoginMethods)));
  sub(12, "");
  sub(13, "");
  CLI::App* set_device = sub(14, "");
  set_device->add_option("DEVICE", t->device)->check(kUtf8);
  sub(15, "");

  hide_version_twins(t->commands);

  t->help = app.add_subcommand("help", kHelpAbout);
  // Everything after `help` names the command whose help is wanted.
  t->help->prefix_command();
  t->help->fallthrough(false);
  return t;
}

std::size_t index_in(std::span<const EnumValue> values, const std::string& name) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i].name == name) return i;
  return 0;  // unreachable: the parser only lets listed names through
}

std::variant<ConfigRaw, CommandLineFailure> config_raw_from_matches(const CLI::App& cmd, const ActionBindings& b) {
  auto chosen = cmd.get_subcommands();
  if (chosen.empty()) return CommandLineFailure{"a subcommand is required but one was not provided"};
  const std::string& name = chosen.front()->get_name();
  if (name == "reset") return ConfigRaw{ConfigRaw::Reset{}};
  if (name == "list") return ConfigRaw{ConfigRaw::List{}};
  if (name == "get") return ConfigRaw{ConfigRaw::Get{b.get_key}};
  if (name == "set") return ConfigRaw{ConfigRaw::Set{b.set_key, b.set_value}};
  return CommandLineFailure{"the subcommand '" + name + "' wasn't recognized"};
}

std::variant<Cli, CommandLineFailure> cli_from_matches(const Tree& t) {
  auto chosen = t.app.get_subcommands();
  if (chosen.empty()) return CommandLineFailure{"a subcommand is required but one was not provided"};
  const CLI::App* sub = chosen.front();
  const std::string& name = sub->get_name();
  Cli cli;
  auto action_of = [&](const ActionBindings& b) -> std::variant<std::optional<ConfigRaw>, CommandLineFailure> {
    auto nested = sub->get_subcommands();
    if (nested.empty() || !ConfigRaw::is_action_name(nested.front()->get_name())) return std::optional<ConfigRaw>{};
    auto r = config_raw_from_matches(*sub, b);
    if (auto* f = std::get_if<CommandLineFailure>(&r)) return *f;
    return std::optional<ConfigRaw>(std::get<ConfigRaw>(std::move(r)));
  };

  if (name == "update") {
    UpdateOptions o{t.update_check, t.update_yes, t.update_json, std::nullopt};
    if (sub->count("--from") > 0) o.from = std::filesystem::path(t.update_from);
    cli.command.value = CliCommand::Update{std::move(o)};
  } else if (name == "run") {
    cli.command.value = CliCommand::Run{};
  } else if (name == "start") {
    cli.command.value = CliCommand::Start{};
  } else if (name == "stop") {
    cli.command.value = CliCommand::Stop{};
  } else if (name == "restart") {
    cli.command.value = CliCommand::Restart{};
  } else if (name == "status") {
    cli.command.value = CliCommand::Status{t.status_json};
  } else if (name == "config" || name == "config-raw") {
    bool raw = name == "config-raw";
    auto a = action_of(raw ? t.config_raw_actions : t.config_actions);
    if (auto* f = std::get_if<CommandLineFailure>(&a)) return *f;
    auto action = std::get<std::optional<ConfigRaw>>(std::move(a));
    if (raw)
      cli.command.value = CliCommand::ConfigRaw{std::move(action)};
    else
      cli.command.value = CliCommand::Config{std::move(action)};
  } else if (name == "logs") {
    std::string reason;
    auto lines = parse_lines(t.logs_lines, &reason);
    if (!lines) return CommandLineFailure{"invalid value '" + t.logs_lines + "' for '--lines <LINES>': " + reason};
    cli.command.value = CliCommand::Logs{*lines, static_cast<LogLocation>(index_in(kLogLocations, t.logs_location))};
  } else if (name == "install-service") {
    cli.command.value = CliCommand::InstallService{};
  } else if (name == "uninstall-service") {
    cli.command.value = CliCommand::UninstallService{};
  } else if (name == "login") {
    cli.command.value = CliCommand::Login{static_cast<LoginMethod>(index_in(kLoginMethods, t.login_method))};
  } else if (name == "logout") {
    cli.command.value = CliCommand::Logout{};
  } else if (name == "audio-devices") {
    cli.command.value = CliCommand::AudioDevices{};
  } else if (name == "set-audio-device") {
    std::optional<std::string> device;
    if (sub->count("DEVICE") > 0) device = t.device;
    cli.command.value = CliCommand::SetAudioDevice{std::move(device)};
  } else if (name == "select-av-channel") {
    cli.command.value = CliCommand::SelectAvChannel{};
  } else {
    return CommandLineFailure{"the subcommand '" + name + "' wasn't recognized"};
  }
  if (t.app.count("--config") > 0) cli.config = std::filesystem::path(t.config);
  cli.debug = t.debug;
  return cli;
}

// The command whose help or usage is wanted: the deepest one selected.
const CLI::App* deepest_selected(const CLI::App* app, std::string* path) {
  *path = kProgram;
  while (true) {
    auto chosen = app->get_subcommands();
    if (chosen.empty()) return app;
    app = chosen.front();
    *path += " " + app->get_name();
  }
}

// CLI11 appends a command's own name to the path its help is given.
std::string parent_path(const std::string& path) { return path.substr(0, path.rfind(' ')); }

std::string usage_of(const CLI::App* target, const std::string& path) {
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(target->get_formatter());
  return formatter ? formatter->make_usage(target, path) : std::string();
}

int reject(const CLI::App* target, const std::string& path, const std::string& message) {
  std::cerr << "error: " << message << "\n\n"
            << usage_of(target, path) << "\n"
            << "For more information, try '--help'.\n";
  std::cerr.flush();
  return 2;
}

std::string root_help(Tree& t, bool short_form) {
  // Straight from the formatter: App::help() would show the help of whatever
  // subcommand was selected (the help command itself, for one).
  CLI::App& app = t.app;
  // `-h` shows the short description, `--help` and the help command the long one.
  if (short_form) app.description(kAbout);
  std::string text = app.get_formatter()->make_help(&app, kProgram, CLI::AppFormatMode::Normal);
  app.description(kLongAbout);
  return text;
}

// `help` of the root or of a command with subcommands: the help of the
// command it names below its own parent.
int print_help_command(Tree& t, const CLI::App* help, const CLI::App* parent, std::string path) {
  const CLI::App* target = parent;
  for (const std::string& name : help->remaining()) {
    const CLI::App* next = nullptr;
    for (const CLI::App* c : target->get_subcommands([](const CLI::App*) { return true; })) {
      if (c != help && c->check_name(name)) {
        next = c;
        break;
      }
    }
    if (next == nullptr) return reject(target, path, "unrecognized subcommand '" + name + "'");
    target = next;
    path += " " + next->get_name();
  }
  // From the formatter: App::help() would show the help of whatever
  // subcommand of the target was selected (its `help`, for one).
  std::cout << (target == &t.app ? root_help(t, false)
                                 : target->get_formatter()->make_help(target, path, CLI::AppFormatMode::Normal));
  std::cout.flush();
  return 0;
}

}  // namespace

bool ConfigRaw::is_action_name(std::string_view name) {
  return name == "set" || name == "get" || name == "list" || name == "reset";
}

std::span<const EnumValue> log_location_values() { return kLogLocations; }
std::span<const EnumValue> login_method_values() { return kLoginMethods; }
std::string_view name_of(LogLocation location) { return kLogLocations[static_cast<std::size_t>(location)].name; }
std::string_view name_of(LoginMethod method) { return kLoginMethods[static_cast<std::size_t>(method)].name; }

std::string_view CliCommand::name() const { return kCommandNames[value.index()]; }

ParseOutcome parse_command_line(std::span<const std::string> args) {
  auto tree = build_tree();
  if (args.size() <= 1) {
    std::cerr << root_help(*tree, false);
    std::cerr.flush();
    return 2;
  }
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    tree->app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    std::string path;
    const CLI::App* target = deepest_selected(&tree->app, &path);
    bool long_flag = false;
    for (std::size_t i = 1; i < args.size(); ++i) long_flag = long_flag || args[i] == "--help";
    std::cout << (target == &tree->app ? root_help(*tree, !long_flag) : target->help(parent_path(path)));
    std::cout.flush();
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << kVersionText << "\n";
    std::cout.flush();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string path;
    const CLI::App* target = deepest_selected(&tree->app, &path);
    return reject(target, path, e.what());
  }
  {
    std::string path;
    for (const CLI::App* c = &tree->app; !c->get_subcommands().empty();) {
      c = c->get_subcommands().front();
      const CLI::Option* version = c->get_option_no_throw("--version");
      if (version != nullptr && version->count() > 0) {
        const CLI::App* target = deepest_selected(&tree->app, &path);
        return reject(target, path, "unexpected argument '--version' found");
      }
    }
  }
  if (tree->help->parsed()) return print_help_command(*tree, tree->help, &tree->app, kProgram);
  {
    std::string path = kProgram;
    for (const CLI::App* c = &tree->app; !c->get_subcommands().empty();) {
      const CLI::App* next = c->get_subcommands().front();
      if (next->get_name() == "help") return print_help_command(*tree, next, c, path);
      path += " " + next->get_name();
      c = next;
    }
  }
  auto r = cli_from_matches(*tree);
  if (auto* f = std::get_if<CommandLineFailure>(&r)) {
    // Reported with the usage of a freshly built tree, as any parser error.
    auto fresh = build_tree();
    return reject(&fresh->app, kProgram, f->message);
  }
  return std::get<Cli>(std::move(r));
}

}  // namespace tl::core
