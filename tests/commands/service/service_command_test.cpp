// The service verbs as a user runs them: a copy of the test executable owned
// by an unprivileged user (setpriv drops to it when the tests run as root), a
// home of that user's, and the stand-in launchctl first on PATH, which logs
// every call and answers as each test scripts it. Nothing is written outside
// the temporary directories; /Library is never touched, since the job of a
// non-root user lives under its home.
#include "commands/service/expected_plist.hpp"
#include "support/file_text.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTestAgent = fs::path(TL_BINARY_DIR) / "bin" / "tessaraloom-agent-test";
const fs::path kShippedAgent = fs::path(TL_BINARY_DIR) / "bin" / "tessaraloom-agent";
const fs::path kFakeLaunchctl = fs::path(TL_SOURCE_DIR) / "tests" / "commands" / "service" / "fake_launchctl";

bool as_root() { return ::geteuid() == 0; }
// Any uid without an account does: the agent needs only its HOME.
uid_t user() { return as_root() ? 4243 : ::geteuid(); }
std::string uid_text() { return std::to_string(user()); }

void give_to_user(const fs::path& p) {
  if (as_root()) {
    ASSERT_EQ(::chown(p.c_str(), user(), user()), 0) << p;
  }
}

// Copies of the executables, made once: each one's path is what the
// property list names.
struct Copies {
  std::unique_ptr<TempDir> dir;
  fs::path plain, ampersand, newline, shipped;
};
Copies* g_copies = nullptr;

fs::path copy_agent(const fs::path& from, const fs::path& dir) {
  fs::create_directories(dir);
  fs::path to = dir / "tessaraloom-agent";
  fs::copy_file(from, to);
  ::chmod(dir.c_str(), 0755);
  ::chmod(to.c_str(), 0755);
  if (as_root()) {
    EXPECT_EQ(::chown(dir.c_str(), user(), user()), 0);
    EXPECT_EQ(::chown(to.c_str(), user(), user()), 0);
  }
  return to;
}

struct Call {
  std::int64_t at_ns;
  std::string args;
};

class ServiceCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_copies = new Copies;
    g_copies->dir = std::make_unique<TempDir>("tl-service-agents");
    const fs::path root = g_copies->dir->path();
    ::chmod(root.c_str(), 0755);
    g_copies->plain = copy_agent(kTestAgent, root / "bin");
    g_copies->ampersand = copy_agent(kTestAgent, root / "R&D <tools>");
    g_copies->newline = copy_agent(kTestAgent, root / "two\nlines");
    g_copies->shipped = copy_agent(kShippedAgent, root / "shipped");
  }
  static void TearDownTestSuite() {
    delete g_copies;
    g_copies = nullptr;
  }

  void SetUp() override {
    ::chmod(tmp_.path().c_str(), 0755);
    for (const fs::path& d : {home(), state(), bin()}) fs::create_directories(d);
    give_to_user(home());
    give_to_user(state());
    fs::copy_file(kFakeLaunchctl, bin() / "launchctl");
    ::chmod((bin() / "launchctl").c_str(), 0755);
    // The plist's mode must not come from the umask.
    saved_umask_ = ::umask(077);
  }
  void TearDown() override { ::umask(saved_umask_); }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path state() const { return tmp_.path() / "launchctl-state"; }
  fs::path bin() const { return tmp_.path() / "path-bin"; }
  fs::path plist() const { return home() / "Library" / "LaunchAgents" / "tessaraloom-agent.plist"; }
  std::string domain() const { return "gui/" + uid_text(); }
  std::string service() const { return domain() + "/tessaraloom-agent"; }

  void answer(const std::string& verb, const std::string& text) {
    const fs::path file = state() / ("answer." + verb);
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0644);
  }
  // A property list left by an earlier install, owned by the user as one
  // would be.
  void place_list(const std::string& text, mode_t mode) {
    fs::create_directories(plist().parent_path());
    std::ofstream(plist()) << text;
    ::chmod(plist().c_str(), mode);
    for (const fs::path& p : {home() / "Library", plist().parent_path(), plist()}) give_to_user(p);
  }

  RunResult run(const fs::path& agent, std::vector<std::string> args, std::string path = "") {
    RunOptions o;
    if (path.empty()) path = bin().string() + ":/usr/bin:/bin";
    o.env = {{"HOME", home().string()},
             {"PATH", path},
             {"FAKE_LAUNCHCTL_DIR", state().string()},
             {"TESSARALOOM_LOG_STYLE", "never"}};
    o.timeout = 30s;
    std::string exe = agent.string();
    if (as_root()) {
      std::vector<std::string> dropped = {"--reuid=" + uid_text(), "--regid=" + uid_text(), "--clear-groups", "--",
                                          agent.string()};
      args.insert(args.begin(), dropped.begin(), dropped.end());
      exe = "/usr/bin/setpriv";
    }
    o.args = std::move(args);
    RunResult r = run_process(exe, o);
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  RunResult run(std::vector<std::string> args) { return run(g_copies->plain, std::move(args)); }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::ifstream in(state() / "calls");
    for (std::string line; std::getline(in, line);) {
      auto space = line.find(' ');
      out.push_back({std::stoll(line.substr(0, space)), line.substr(space + 1)});
    }
    return out;
  }
  std::vector<std::string> call_args() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.args);
    return out;
  }
  // What the stand-in printed for these calls, as it reaches the user.
  static std::string echoed(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += "launchctl " + a + "\n";
    return out;
  }

  std::string expected_list(const std::string& escaped_executable) const {
    return expected_plist(escaped_executable, (home() / ".tessaraloom" / "logs" / "agent.log").string());
  }

  TempDir tmp_{"tl-service"};
  mode_t saved_umask_ = 022;
};

TEST_F(ServiceCommand, InstallWritesTheListWholeThenEnablesBootstrapsAndKickstarts) {
  const std::string root = g_copies->dir->path().string();
  struct Case {
    fs::path agent;
    std::string escaped;
    bool list_there_before;
  };
  const Case cases[] = {
      {g_copies->plain, root + "/bin/tessaraloom-agent", false},
      {g_copies->ampersand, root + "/R&amp;D &lt;tools&gt;/tessaraloom-agent", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent.string());
    fs::remove_all(home() / "Library");
    fs::remove(state() / "calls");
    if (c.list_there_before) place_list("an older list", 0600);
    RunResult r = run(c.agent, {"install-service"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> expected = {"enable " + service(), "bootstrap " + domain() + " " + plist().string(),
                                               "kickstart -k " + service()};
    EXPECT_EQ(call_args(), expected);
    EXPECT_EQ(r.out, echoed(expected));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(plist()), expected_list(c.escaped));
    EXPECT_EQ(mode_of(plist()), 0644u);
    // The temporary sibling is gone.
    std::vector<fs::path> listed;
    for (const auto& e : fs::directory_iterator(plist().parent_path())) listed.push_back(e.path());
    EXPECT_EQ(listed, std::vector<fs::path>{plist()});
  }
}

TEST_F(ServiceCommand, InstallRefusesAControlCharacterInTheExecutablePathAndWritesNothing) {
  RunResult r = run(g_copies->newline, {"install-service"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Service paths cannot contain control characters\n");
  EXPECT_FALSE(fs::exists(state() / "calls"));
  EXPECT_FALSE(fs::exists(home() / "Library"));
  EXPECT_TRUE(fs::is_empty(home()));
}

TEST_F(ServiceCommand, FailureLinesCarryTheirCauseAndNothingIsRolledBack) {
  struct Case {
    std::vector<std::string> verb;
    std::string verb_answered;
    std::string answer;
    std::vector<std::string> calls;
    std::string err;
  };
  const std::string bootstrap = "bootstrap " + domain() + " " + plist().string();
  const std::string bootout = "bootout " + domain() + " " + plist().string();
  const std::string inspect = "Failed to inspect launchd service " + service();
  const std::vector<Case> cases = {
      {{"install-service"},
       "bootstrap",
       "exit 5",
       {"enable " + service(), bootstrap},
       "launchctl: scripted failure 5\nError: Failed to run launchctl " + bootstrap +
           ": Service command failed (exit status: 5); inspect service-manager output above\n"},
      {{"install-service"},
       "kickstart",
       "kill TERM",
       {"enable " + service(), bootstrap, "kickstart -k " + service()},
       "Error: Failed to run launchctl kickstart -k " + service() +
           ": Service command failed (signal: 15 (SIGTERM)); inspect service-manager output above\n"},
      {{"start"},
       "print",
       "exit 5",
       {"print " + service()},
       "launchctl: scripted failure 5\nError: " + inspect +
           " (exit status: 5); inspect launchctl output before retrying\n"},
      {{"start"},
       "print",
       "kill TERM",
       {"print " + service()},
       "Error: " + inspect + " (signal: 15 (SIGTERM)); inspect launchctl output before retrying\n"},
      {{"start"},
       "enable",
       "exit 1",
       {"print " + service(), "enable " + service()},
       "launchctl: scripted failure 1\nError: Failed to run launchctl enable " + service() +
           ": Service command failed (exit status: 1); inspect service-manager output above\n"},
      // bootout of a job that is not loaded fails, so stop fails too.
      {{"stop"},
       "bootout",
       "exit 3",
       {bootout},
       "launchctl: scripted failure 3\nError: Failed to run launchctl " + bootout +
           ": Service command failed (exit status: 3); inspect service-manager output above\n"},
      // And uninstall keeps the list.
      {{"uninstall-service"},
       "bootout",
       "exit 3",
       {"disable " + service(), bootout},
       "launchctl: scripted failure 3\nError: Failed to run launchctl " + bootout +
           ": Service command failed (exit status: 3); inspect service-manager output above\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb.front() + " with " + c.verb_answered + " " + c.answer);
    for (const auto& e : fs::directory_iterator(state())) fs::remove(e.path());
    if (c.verb.front() == "uninstall-service") place_list("list", 0644);
    answer(c.verb_answered, c.answer);
    RunResult r = run(c.verb);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(call_args(), c.calls);
    EXPECT_EQ(r.out, echoed(c.calls));
    EXPECT_EQ(r.err, c.err);
    if (c.verb.front() != "start" && c.verb.front() != "stop") {
      EXPECT_TRUE(fs::exists(plist()));
    }
  }
}

TEST_F(ServiceCommand, StartBootstrapsOnlyAJobThatIsNotLoaded) {
  struct Case {
    std::string print_answer;
    bool bootstraps;
  };
  const Case cases[] = {{"", false}, {"exit 3", true}, {"exit 113", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.print_answer);
    fs::remove(state() / "calls");
    answer("print", c.print_answer);
    RunResult r = run({"start"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> expected = {"print " + service(), "enable " + service()};
    if (c.bootstraps) expected.push_back("bootstrap " + domain() + " " + plist().string());
    expected.push_back("kickstart -k " + service());
    EXPECT_EQ(call_args(), expected);
    EXPECT_EQ(r.out, echoed(expected));
    EXPECT_EQ(r.err, c.print_answer.empty() ? "" : "launchctl: scripted failure " + c.print_answer.substr(5) + "\n");
  }
}

TEST_F(ServiceCommand, StopAndUninstall) {
  const std::string bootout = "bootout " + domain() + " " + plist().string();
  RunResult stop = run({"stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(call_args(), std::vector<std::string>{bootout});
  EXPECT_EQ(stop.err, "");

  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "with the list" : "the list already gone");
    fs::remove(state() / "calls");
    if (listed) place_list("list", 0644);
    RunResult r = run({"uninstall-service"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(call_args(), (std::vector<std::string>{"disable " + service(), bootout}));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(plist()));
    EXPECT_TRUE(fs::exists(plist().parent_path()));
  }
}

TEST_F(ServiceCommand, RestartPausesBetweenStopAndStartAndNeverStartsAfterAFailedStop) {
  RunResult r = run({"restart"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].args, "bootout " + domain() + " " + plist().string());
  EXPECT_EQ(c[1].args, "print " + service());
  EXPECT_EQ(c[2].args, "enable " + service());
  EXPECT_EQ(c[3].args, "kickstart -k " + service());
  EXPECT_GE(c[1].at_ns - c[0].at_ns, std::chrono::nanoseconds(4s).count());

  fs::remove(state() / "calls");
  answer("bootout", "exit 3");
  RunResult failed = run({"restart"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(call_args(), std::vector<std::string>{"bootout " + domain() + " " + plist().string()});
  EXPECT_EQ(failed.err, "launchctl: scripted failure 3\nError: Failed to run launchctl bootout " + domain() + " " +
                            plist().string() +
                            ": Service command failed (exit status: 3); inspect service-manager output above\n");
}

TEST_F(ServiceCommand, WithoutLaunchctlTheFailureSaysWhy) {
  const std::string path = (tmp_.path() / "empty-path").string();
  RunResult start = run(g_copies->plain, {"start"}, path);
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.err, "Error: Failed to inspect launchd service: No such file or directory\n");

  RunResult install = run(g_copies->plain, {"install-service"}, path);
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.err, "Error: Failed to run launchctl enable " + service() + ": No such file or directory\n");
  EXPECT_TRUE(fs::exists(plist()));  // written before launchctl was needed, and kept
}

TEST_F(ServiceCommand, TheShippedExecutableRefusesEveryVerbAndRunsNothing) {
  for (const char* verb : {"install-service", "uninstall-service", "start", "stop", "restart"}) {
    RunResult r = run(g_copies->shipped, {verb});
    EXPECT_EQ(r.exit_code, 1) << verb;
    EXPECT_EQ(r.out, "") << verb;
    EXPECT_EQ(r.err,
              "Error: Service control needs launchd, which this system does not have; run 'tessaraloom-agent run' "
              "under your own service manager instead\n")
        << verb;
  }
  EXPECT_FALSE(fs::exists(state() / "calls"));
  EXPECT_TRUE(fs::is_empty(home()));
  // The profile guard still comes first.
  RunResult guarded = run(g_copies->shipped, {"start", "--config", (tmp_.path() / "other.json").string()});
  EXPECT_EQ(guarded.err.rfind("Error: This command requires the default config", 0), 0u) << guarded.err;
}

}  // namespace
}  // namespace tl::test
