// The launchd layer below the service verbs: names by effective user id, the
// property list's exact text and checks, the wording of exit statuses, and
// the launchctl runner against the stand-in script on PATH.
#include "commands/service/expected_plist.hpp"
#include "commands/service/launchd_service.hpp"
#include "commands/service/launchd_targets.hpp"
#include "commands/service/property_list.hpp"
#include "commands/service/service_command.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tl::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LaunchdTargets, RootGetsTheSystemDomainOthersTheirOwn) {
  struct Case {
    uid_t euid;
    fs::path home;
    std::string domain, service, plist;
  };
  const Case cases[] = {
      {0, "/var/root", "system", "system/tessaraloom-agent", "/Library/LaunchDaemons/tessaraloom-agent.plist"},
      {501, "/Users/ann", "gui/501", "gui/501/tessaraloom-agent",
       "/Users/ann/Library/LaunchAgents/tessaraloom-agent.plist"},
      {4294967294u, "/home/x y", "gui/4294967294", "gui/4294967294/tessaraloom-agent",
       "/home/x y/Library/LaunchAgents/tessaraloom-agent.plist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launchd_domain_target(c.euid), c.domain);
    EXPECT_EQ(launchd_service_target(c.euid), c.service);
    EXPECT_EQ(launchd_plist_path(c.euid, c.home), fs::path(c.plist));
    // Root's job logs under root's home, like everyone else's.
    EXPECT_EQ(service_log_path(c.home), c.home / ".tessaraloom" / "logs" / "agent.log");
  }
}

TEST(PropertyList, ExactTextWithEveryValueEscaped) {
  auto text = property_list_text("tessaraloom-agent", "/Apps/R&D <new>/\"q\" 'a'/tessaraloom-agent",
                                 "/Users/ann/.tessaraloom/logs/agent.log");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, test::expected_plist("/Apps/R&amp;D &lt;new&gt;/&quot;q&quot; &apos;a&apos;/tessaraloom-agent",
                                        "/Users/ann/.tessaraloom/logs/agent.log"));
}

TEST(PropertyList, AmpersandIsEscapedFirst) {
  const std::pair<std::string, std::string> cases[] = {
      {"&amp;", "&amp;amp;"},  {"&lt;", "&amp;lt;"},   {"<&>", "&lt;&amp;&gt;"},
      {"\"'", "&quot;&apos;"}, {"plain é", "plain é"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
}

TEST(PropertyList, PathChecksInTheirOrder) {
  const std::string kAbsolute = "Service paths must be absolute";
  const std::string kUtf8 = "Service paths must be valid UTF-8";
  const std::string kControl = "Service paths cannot contain control characters";
  struct Case {
    std::string path;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"/Users/ann/bin/tessaraloom-agent", std::nullopt},
      {"/Users/zoë/bin/agent", std::nullopt},
      {"/with space/&/agent", std::nullopt},
      {"", kAbsolute},
      {"bin/agent", kAbsolute},
      {"\n/agent", kAbsolute},
      {"relative/\xff", kAbsolute},
      {"/bad/\xff", kUtf8},
      {"/bad/\xc0\xaf", kUtf8},
      {"/bad/\n/agent", kControl},
      {"/bad/\t", kControl},
      {std::string("/bad/\0x", 7), kControl},
      {"/bad/\x7f", kControl},
      {"/bad/\xc2\x85", kControl},  // U+0085, next line
      {"/bad/\xc2\x9f", kControl},
      {"/ok/\xc2\xa0", std::nullopt},  // U+00A0 is printable
  };
  for (const auto& c : cases) {
    auto checked = validate_service_path(c.path);
    if (c.error) {
      ASSERT_FALSE(checked) << testing::PrintToString(c.path);
      EXPECT_EQ(checked.error().message(), *c.error) << testing::PrintToString(c.path);
    } else {
      ASSERT_TRUE(checked) << testing::PrintToString(c.path);
      EXPECT_EQ(*checked, c.path);
    }
  }

  // The executable is checked before the log file, and a bad label before both.
  auto both_bad = property_list_text("tessaraloom-agent", "relative", "/log\n");
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(both_bad.error().message(), kAbsolute);
  auto log_bad = property_list_text("tessaraloom-agent", "/agent", "/log\n");
  ASSERT_FALSE(log_bad);
  EXPECT_EQ(log_bad.error().message(), kControl);
  auto label_bad = property_list_text("tessaraloom\x1b-agent", "relative", "/log");
  ASSERT_FALSE(label_bad);
  EXPECT_EQ(label_bad.error().message(), "Service label is invalid");
}

TEST(ExitStatusText, NormalExitsAndSignalsInThePlatformsWording) {
  struct Case {
    int raw;
    std::string text;
    std::optional<int> code;
  };
  const Case cases[] = {
      {0, "exit status: 0", 0},
      {3 << 8, "exit status: 3", 3},
      {113 << 8, "exit status: 113", 113},
      {255 << 8, "exit status: 255", 255},
      {SIGKILL, "signal: 9 (SIGKILL)", std::nullopt},
      {SIGTERM, "signal: 15 (SIGTERM)", std::nullopt},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)", std::nullopt},
      {64, "signal: 64 ()", std::nullopt},
  };
  for (const auto& c : cases) {
    ExitStatus status{c.raw};
    EXPECT_EQ(exit_status_text(status), c.text);
    EXPECT_EQ(status.code(), c.code) << c.text;
    EXPECT_EQ(status.success(), c.code == 0) << c.text;
  }
}

// The stand-in launchctl first on PATH, its call log and answers in a
// temporary directory. PATH belongs to the process: these tests restore it.
class ServiceRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_symlink(fs::path(TL_SOURCE_DIR) / "tests/commands/service/fake_launchctl", bin() / "launchctl");
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_LAUNCHCTL_DIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
    ::unsetenv("FAKE_LAUNCHCTL_DIR");
  }
  fs::path bin() const { return tmp_.path() / "bin"; }
  void answer(const std::string& verb, const std::string& text) {
    std::ofstream(tmp_.path() / ("answer." + verb)) << text;
  }
  // Ends the stand-in left sleeping past a time-out (the runner never does)
  // and reaps it: the test process is its parent. It may still be starting
  // when the runner gives up, so its pid is awaited, within a bound.
  void end_sleeping_child() {
    const fs::path file = tmp_.path() / "sleeping.pid";
    pid_t pid = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         pid <= 0 && std::chrono::steady_clock::now() < deadline;) {
      std::ifstream(file) >> pid;
      if (pid <= 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(pid, 0) << "the stand-in never started";
    fs::remove(file);
    EXPECT_EQ(::kill(pid, 0), 0) << "still running after the time-out";
    ::kill(pid, SIGKILL);
    int raw = 0;
    EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(raw));
  }
  // The arguments of every call so far, in order.
  std::vector<std::string> calls() const {
    std::ifstream in(tmp_.path() / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  test::TempDir tmp_{"tl-launchctl"};
  std::optional<std::string> saved_path_;
};

TEST_F(ServiceRunner, GivesTheChildsStatus) {
  struct Case {
    std::string answer;
    std::string text;
  };
  const Case cases[] = {{"", "exit status: 0"},
                        {"exit 3", "exit status: 3"},
                        {"exit 113", "exit status: 113"},
                        {"kill TERM", "signal: 15 (SIGTERM)"},
                        {"kill KILL", "signal: 9 (SIGKILL)"}};
  for (const auto& c : cases) {
    answer("print", c.answer);
    auto status = run_service_command({"print", "gui/501/tessaraloom-agent"});
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(exit_status_text(*status), c.text);
  }
  EXPECT_EQ(calls().size(), std::size(cases));
  EXPECT_EQ(calls().front(), "print gui/501/tessaraloom-agent");
}

TEST_F(ServiceRunner, CheckedRunAndSequenceNameTheFailedInvocationAndWhy) {
  answer("bootstrap", "exit 5");
  auto checked = run_service_command_checked({"bootstrap", "gui/501", "/p.plist"});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "Service command failed (exit status: 5); inspect service-manager output above");

  auto sequence = run_service_sequence(
      {{"enable", "gui/501/x"}, {"bootstrap", "gui/501", "/p.plist"}, {"kickstart", "-k", "gui/501/x"}});
  ASSERT_FALSE(sequence);
  EXPECT_EQ(sequence.error().message(),
            "Failed to run launchctl bootstrap gui/501 /p.plist: Service command failed (exit status: 5); inspect "
            "service-manager output above");
  ASSERT_NE(sequence.error().cause(), nullptr);
  EXPECT_EQ(sequence.error().cause()->message(), checked.error().message());
  // The sequence stopped at its failure: no kickstart.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"bootstrap gui/501 /p.plist", "enable gui/501/x", "bootstrap gui/501 /p.plist"}));
}

TEST_F(ServiceRunner, AChildPastTheLimitIsReportedAndLeftRunning) {
  answer("bootout", "sleep 30");
  const auto started = std::chrono::steady_clock::now();
  auto status = run_service_command({"bootout", "gui/501", "/p.plist"}, {.limit = 300ms, .period = 20ms});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Service command timed out; inspect service status before retrying");
  EXPECT_TRUE(status.error().is(FailureKind::timed_out));
  EXPECT_GE(took, 300ms);

  end_sleeping_child();

  // Through a sequence the time-out text stays visible after the invocation.
  auto sequence = run_service_sequence({{"bootout", "gui/501", "/p.plist"}}, {.limit = 100ms, .period = 20ms});
  ASSERT_FALSE(sequence);
  EXPECT_EQ(sequence.error().message(),
            "Failed to run launchctl bootout gui/501 /p.plist: Service command timed out; inspect service status "
            "before retrying");
  EXPECT_TRUE(sequence.error().is(FailureKind::timed_out));
  end_sleeping_child();
}

TEST_F(ServiceRunner, AnInspectionPastTheLimitSaysSoAndGoesNoFurther) {
  answer("print", "sleep 30");
  const uid_t euid = ::geteuid() == 0 ? 501 : ::geteuid();
  LaunchdService service{euid, tmp_.path() / "home", {.limit = 100ms, .period = 20ms}};
  auto started = start_service(service);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "Failed to inspect launchd service: Service command timed out; inspect service status before retrying");
  EXPECT_TRUE(started.error().is(FailureKind::timed_out));
  end_sleeping_child();
  EXPECT_EQ(calls(), std::vector<std::string>{"print " + launchd_service_target(euid)});
}

TEST_F(ServiceRunner, TheChildStartsWithDefaultSignalHandling) {
  // The agent ignores SIGPIPE, and a runtime thread may block signals; an
  // ignored or blocked signal would otherwise outlive exec in launchctl.
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  auto status = run_service_command({"print", "system/tessaraloom-agent"});
  ::signal(SIGPIPE, previous);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(status) << status.error().message();

  std::ifstream in(tmp_.path() / "signals");
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  const unsigned long long ignored = std::stoull(lines[1].substr(lines[1].find('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << lines[1];
}

TEST_F(ServiceRunner, NoLaunchctlOnPathIsAStartFailure) {
  ::setenv("PATH", tmp_.path().c_str(), 1);
  auto status = run_service_command({"print", "system/tessaraloom-agent"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "No such file or directory");
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace tl::commands
