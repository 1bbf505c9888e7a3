// Drives the real executable with a temporary home.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kBinary = fs::path(TL_BINARY_DIR) / "bin" / "tessaraloom-agent";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct Launch {
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
  std::optional<fs::path> cwd;
  bool delete_cwd = false;  // the child removes its working directory before exec
  enum class Stderr { file, closed, broken_pipe } stderr_mode = Stderr::file;
  Launch(std::vector<std::string> a, std::map<std::string, std::optional<std::string>> e = {},
         std::optional<fs::path> c = std::nullopt, bool d = false)
      : args(std::move(a)), env(std::move(e)), cwd(std::move(c)), delete_cwd(d) {}
};

class App : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(home());
    fs::create_directories(work());
  }
  fs::path home() const { return root_ / "home"; }
  fs::path work() const { return root_ / "work"; }

  Outcome run(Launch l) {
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home().string()}, {"PATH", "/usr/bin:/bin"}, {"TESSARALOOM_LOG_STYLE", "never"}};
    for (auto& [k, v] : l.env) env[k] = v;
    std::vector<std::pair<std::string, std::string>> set;
    for (auto& [k, v] : env)
      if (v) set.emplace_back(k, *v);
    std::vector<std::string> env_strings = tl::test::child_environment(set);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = l.args;
    args.insert(args.begin(), kBinary.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    fs::path out = root_ / "stdout", err = root_ / "stderr";
    fs::path cwd = l.cwd.value_or(work());
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (l.stderr_mode == Launch::Stderr::closed) ::close(2);
      if (l.stderr_mode == Launch::Stderr::broken_pipe) {
        int p[2];
        if (::pipe(p) != 0) ::_exit(126);
        ::close(p[0]);  // nobody will ever read: writes raise SIGPIPE/EPIPE
        ::dup2(p[1], 2);
        ::close(p[1]);
        ::signal(SIGPIPE, SIG_DFL);
      }
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      if (l.delete_cwd && ::rmdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  Outcome run(std::vector<std::string> args) { return run(Launch{std::move(args)}); }

  // `run` through the dispatcher, the configuration and the log set-up, then
  // refused at the agent's directory check (made group-writable here), so
  // the command ends instead of serving.
  Outcome run_refused(Launch l) {
    fs::create_directories(home() / ".tessaraloom");
    ::chmod((home() / ".tessaraloom").c_str(), 0775);
    return run(std::move(l));
  }
  Outcome run_refused(std::vector<std::string> args) { return run_refused(Launch{std::move(args)}); }

  tl::test::TempDir tmp_{"tl-app"};
  fs::path root_;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

constexpr const char* kRefusal =
    "Error: This command requires the default config (~/.tessaraloom/config.json): live IPC and services are not "
    "isolated by profile. Remove --config and TESSARALOOM_CONFIG, or use 'status --json' to inspect this profile "
    "offline.\n";

// This build runs where launchd is not: the service verbs refuse.
constexpr const char* kDirectoryRefused = "Agent directory must be owned by this user and not writable by other users";
constexpr const char* kNoServiceManager =
    "Service control needs launchd, which this system does not have; run 'tessaraloom-agent run' under your own "
    "service manager instead";

TEST_F(App, VersionOnStdout) {
  for (const char* flag : {"--version", "-V"}) {
    Outcome r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tessaraloom-agent 0.2.16\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(App, NoArgumentsShowsHelpOnStderr) {
  Outcome r = run(std::vector<std::string>{});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Run 'config' for interactive setup"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("select-av-channel"), std::string::npos);
}

TEST_F(App, HelpCarriesTheTextsAndHidesAliases) {
  Outcome r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* text : {
           "TessaraLoom background audio agent (macOS/Linux). Run 'config' for interactive setup or 'status' for "
           "offline diagnostics. Service management may require elevated privileges. Windows CLI is not supported.",
           "Config file; overrides TESSARALOOM_CONFIG (default: ~/.tessaraloom/config.json)",
           "Show debug diagnostics on stderr",
           "Check or install a signed CLI update without changing configuration or restarting capture",
           "Run in the foreground; Ctrl+C stops the agent",
           "Start the installed service",
           "Stop the installed service",
           "Restart the installed service",
           "Show saved configuration and live local status; does not contact Engine or enumerate hardware",
           "Interactive setup; optional legacy set/get/list/reset delegates to config-raw",
           "Read/write custom configuration keys (list includes private saved credentials)",
           "Read existing logs without creating or rotating them",
       })
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  EXPECT_EQ(r.out.find("doctor"), std::string::npos);
  // "setup" appears in a description; as a listed command it would start a line.
  EXPECT_EQ(r.out.find("\n  setup"), std::string::npos);
  EXPECT_EQ(r.out.find("config,setup"), std::string::npos);

  Outcome short_help = run({"-h"});
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(short_help.out.rfind("TessaraLoom background audio agent (macOS/Linux)\n", 0), 0u) << short_help.out;

  struct Sub {
    std::vector<std::string> args;
    std::vector<std::string> texts;
  };
  const std::vector<Sub> subs = {
      {{"update", "--help"},
       {"Verify the latest release and show its version without installing",
        "Install without an interactive confirmation (never restarts the service)",
        "Print machine-readable inspection results; requires --check",
        "Use a downloaded signed release bundle directory instead of the public feed", "DIRECTORY", "-y"}},
      {{"help", "config-raw"},
       {"Set a configuration value", "Get a configuration value", "List all configuration",
        "Reset configuration to defaults"}},
      {{"config", "set", "-h"}, {"Configuration key", "Configuration value"}},
      {{"config", "help", "set"}, {"Configuration key", "Configuration value"}},
      {{"config-raw", "help"}, {"Set a configuration value", "Reset configuration to defaults"}},
      {{"logs", "-h"}, {"LINES", "[default: 50]", "LOCATION", "[default: auto]", "auto", "system", "user", "-l"}},
      {{"login", "--help"},
       {"METHOD", "[default: interactive]", "interactive: Interactive authentication (choose method)",
        "agent-code: Agent code authentication", "username-password: Username and password authentication",
        "jwt: JSON Web Token authentication", "-m"}},
      {{"set-audio-device", "-h"}, {"DEVICE"}},
  };
  for (const auto& s : subs) {
    Outcome h = run(s.args);
    EXPECT_EQ(h.status, 0) << s.args.front();
    for (const auto& t : s.texts) EXPECT_NE(h.out.find(t), std::string::npos) << s.args.front() << ": " << t;
  }
}

TEST_F(App, CommandLineRejectionsExitTwo) {
  const std::vector<std::vector<std::string>> rejected = {{"-d"},
                                                          {"bogus"},
                                                          {"status", "--bogus"},
                                                          {"logs", "--lines", "-5"},
                                                          {"logs", "--lines", "ten"},
                                                          {"login", "--method", "JWT"},
                                                          {"update", "--json"},
                                                          {"config-raw", "get"},
                                                          {"--config", "", "status"},
                                                          {"status", "--json=false"},
                                                          {"--debug=false", "status"},
                                                          {"update", "--check=false"}};
  for (const auto& args : rejected) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    EXPECT_NE(r.err, "") << testing::PrintToString(args);
  }
}

TEST_F(App, FailureIsOneErrorLineAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"select-av-channel"}, "Error: Sign in before selecting a channel: tessaraloom-agent login\n"},
      {{"logs", "--location", "user"},
       "Error: Cannot read log file; check the configured path or use logs --location system\n"},
      {{"start"}, std::string("Error: ") + kNoServiceManager + "\n"},
      {{"logs", "--lines", "0"}, "Error: Choose --lines between 1 and 10000\n"},
      {{"logs", "--lines", "10001"}, "Error: Choose --lines between 1 and 10000\n"},
      {{"logs", "--lines", "10000"},
       "Error: Cannot read log file; check the configured path or use logs --location system\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.front();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(App, ClosedOrBrokenStderrStillEndsWithStatusOne) {
  for (auto mode : {Launch::Stderr::closed, Launch::Stderr::broken_pipe}) {
    Launch l({"logs"});
    l.stderr_mode = mode;
    Outcome r = run(l);
    EXPECT_EQ(r.status, 1);  // not killed by SIGPIPE, no crash on a closed descriptor
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(App, NonDefaultProfileIsRefusedForLiveCommands) {
  fs::path other = work() / "other.json";
  for (const auto& args : std::vector<std::vector<std::string>>{{"run", "--config", other.string()},
                                                                {"-c", other.string(), "start"},
                                                                {"install-service", "-c", other.string()},
                                                                {"set-audio-device", "mic", "-c", other.string()},
                                                                {"select-av-channel", "-c", other.string()},
                                                                {"config", "-c", "other.json"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_EQ(r.err, kRefusal) << args.front();
  }
  Outcome by_env = run(Launch{{"select-av-channel"}, {{"TESSARALOOM_CONFIG", other.string()}}});
  EXPECT_EQ(by_env.err, kRefusal);

  // Inspection works on any profile, and the default spelled another way is the default.
  Outcome status = run({"status", "-c", other.string()});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\nDaemon: not_checked_custom_profile\n"), std::string::npos) << status.out;
  Outcome config_set = run({"config", "set", "k", "v", "-c", other.string()});
  EXPECT_EQ(config_set.status, 0) << config_set.err;
  EXPECT_EQ(config_set.out, "Configuration updated successfully.\n");
  Outcome spelled = run_refused({"run", "-c", "~/.tessaraloom/../.tessaraloom/config.json"});
  EXPECT_EQ(spelled.err, std::string("Error: ") + kDirectoryRefused + "\n");
}

TEST_F(App, EmptyEnvironmentOverridesActAsUnset) {
  Outcome r = run_refused(Launch{{"run"}, {{"TESSARALOOM_CONFIG", ""}, {"TESSARALOOM_LOG_FILE", ""}}});
  EXPECT_EQ(r.err, std::string("Error: ") + kDirectoryRefused + "\n");
  EXPECT_TRUE(fs::exists(home() / ".tessaraloom" / "logs" / "agent.log"));
}

TEST_F(App, UpdateGathersNothing) {
  fs::create_directories(root_ / "gone");
  Outcome r = run(Launch{{"update", "--check"}, {{"HOME", std::nullopt}}, root_ / "gone", true});
  // Neither home nor working directory is asked for: the shipped build of
  // the tests has no release key, which is the first thing update needs.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Missing embedded update verification key\n");
}

TEST_F(App, OtherCommandsNeedAWorkingDirectory) {
  fs::create_directories(root_ / "gone");
  Outcome r = run(Launch{{"status"}, {}, root_ / "gone", true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Cannot determine working directory\n");
}

TEST_F(App, EmptyHomeFallsBackToTheUserDatabase) {
  Outcome r = run(Launch{{"status"}, {{"HOME", ""}}});
  EXPECT_EQ(r.status, 0) << r.err;
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  fs::path expected = fs::weakly_canonical(fs::path(user->pw_dir) / ".tessaraloom" / "config.json");
  EXPECT_NE(r.out.find("\nConfig: " + expected.string()), std::string::npos) << r.out;
}

TEST_F(App, RunCreatesAPrivateLogFileWhereChosen) {
  // Default place.
  run_refused({"run"});
  fs::path def = home() / ".tessaraloom" / "logs" / "agent.log";
  ASSERT_TRUE(fs::exists(def));
  EXPECT_EQ(mode_of(def), 0600u);

  // The environment beats the default; an existing file keeps its mode.
  fs::path custom = work() / "custom.log";
  std::ofstream(custom) << "";
  ::chmod(custom.c_str(), 0640);
  fs::remove(def);
  run_refused(Launch{{"run"}, {{"TESSARALOOM_LOG_FILE", "custom.log"}}});
  EXPECT_EQ(mode_of(custom), 0640u);
  EXPECT_FALSE(fs::exists(def));

  // Other commands log on stderr and create no file.
  run({"status"});
  EXPECT_FALSE(fs::exists(def));
}

TEST_F(App, ConfigurationIsCreatedOnlyByCommandsThatMayWrite) {
  fs::path config = home() / ".tessaraloom" / "config.json";
  run({"status"});
  EXPECT_FALSE(fs::exists(config));
  run_refused({"run"});
  ASSERT_TRUE(fs::exists(config));
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_NE(slurp(config).find("\"console_logging\": true"), std::string::npos);
}

TEST_F(App, ConfiguredLogFileSitsBesideTheConfiguration) {
  fs::path config = home() / ".tessaraloom" / "config.json";
  run_refused({"run"});
  auto json = nlohmann::json::parse(slurp(config));
  json["logging"]["log_file"] = "beside.log";
  std::ofstream(config) << json.dump(2);
  fs::remove(home() / ".tessaraloom" / "logs" / "agent.log");

  Outcome r = run_refused({"run"});
  EXPECT_EQ(r.err, std::string("Error: ") + kDirectoryRefused + "\n");
  EXPECT_TRUE(fs::exists(home() / ".tessaraloom" / "beside.log"));
  EXPECT_FALSE(fs::exists(work() / "beside.log"));
  EXPECT_FALSE(fs::exists(home() / ".tessaraloom" / "logs" / "agent.log"));
}

TEST_F(App, UnreadableConfigurationEndsTheCommand) {
  fs::path config = home() / ".tessaraloom" / "config.json";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "{ not json";
  EXPECT_EQ(run({"run"}).err, "Error: Failed to parse config file\n");
  EXPECT_EQ(run({"status"}).err, "Error: Failed to parse config file; repair it before retrying\n");
  // Service commands never open it.
  EXPECT_EQ(run({"stop"}).err, std::string("Error: ") + kNoServiceManager + "\n");
}

TEST_F(App, LoginIsHandedTheOpenedConfiguration) {
  // Nothing typed: the flow stops at its first prompt, after the dispatcher
  // created the configuration it signs in to.
  Outcome r = run({"login", "--method", "agent-code", "-c", "profile.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Agent code cannot be empty\n");
  EXPECT_TRUE(fs::exists(work() / "profile.json"));
}

}  // namespace
