#include "core/logging/log_output.hpp"
#include "core/logging/init_logging.hpp"

#include "support/file_text.hpp"
#include "support/stderr_redirect.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using tl::test::TempDir;

using tl::test::mode_of;
using tl::test::slurp;
using tl::test::StderrRedirect;

int open_append(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }

class LogOutputTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  fs::path log_ = tmp_.path() / "logs" / "agent.log";
  fs::path err_ = tmp_.path() / "stderr.txt";
};

TEST_F(LogOutputTest, NewLogFileIsPrivateExistingKeepsItsModeAndIsAppended) {
  auto fd = open_log_file(log_);  // creates logs/ too
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(mode_of(log_), 0600u);

  fs::path existing = tmp_.path() / "shared.log";
  std::ofstream(existing) << "old\n";
  ::chmod(existing.c_str(), 0644);
  auto fd2 = open_log_file(existing);
  ASSERT_TRUE(fd2);
  TeeLogWriter w(*fd2, false);
  ASSERT_TRUE(w.write("new\n"));
  EXPECT_EQ(mode_of(existing), 0644u);
  EXPECT_EQ(slurp(existing), "old\nnew\n");
}

TEST_F(LogOutputTest, TeeWritesStderrThenFileWithoutTeeOnlyFile) {
  int err = open_append(err_);
  StderrRedirect redirect(err);
  ::close(err);
  for (bool tee : {false, true}) {
    auto fd = open_log_file(log_);
    ASSERT_TRUE(fd);
    TeeLogWriter w(*fd, tee);
    ASSERT_TRUE(w.write(tee ? "teed\n" : "file only\n"));
  }
  EXPECT_EQ(slurp(log_), "file only\nteed\n");
  EXPECT_EQ(slurp(err_), "teed\n");
}

TEST_F(LogOutputTest, FailedStderrCopyStillReachesTheFile) {
  int unwritable = ::open("/dev/null", O_RDONLY);
  StderrRedirect redirect(unwritable);
  ::close(unwritable);
  auto fd = open_log_file(log_);
  ASSERT_TRUE(fd);
  TeeLogWriter w(*fd, true);
  EXPECT_FALSE(w.write("kept\n"));  // the copy failed and says so
  EXPECT_EQ(slurp(log_), "kept\n");
}

TEST_F(LogOutputTest, StderrThatIsTheLogFileGetsEachRecordOnce) {
  fs::create_directories(log_.parent_path());
  int same = open_append(log_);
  StderrRedirect redirect(same);
  ::close(same);
  auto fd = open_log_file(log_);
  ASSERT_TRUE(fd);
  TeeLogWriter w(*fd, true);
  EXPECT_FALSE(w.copies_to_stderr());
  ASSERT_TRUE(w.write("once\n"));
  EXPECT_EQ(slurp(log_), "once\n");
}

TEST_F(LogOutputTest, RunLogsToFileOthersToStderr) {
  int err = open_append(err_);
  StderrRedirect redirect(err);
  ::close(err);

  auto run = build_logger(
      LoggingOptions{.debug = false, .is_run = true, .level = "info", .console_logging = false, .log_path = log_},
      LogEnvironment{{}, std::string("always")});
  EXPECT_NE(dynamic_cast<TeeLogWriter*>(&run->output()), nullptr);
  EXPECT_FALSE(run->colour());  // files are never coloured
  run->write(log::Level::info, "tessaraloom_cli_agent::daemon", "to the file");
  run->write(log::Level::debug, "tessaraloom_cli_agent::daemon", "filtered out");

  auto status = build_logger(
      LoggingOptions{.debug = false, .is_run = false, .level = "trace", .console_logging = true, .log_path = log_},
      LogEnvironment{{}, std::string("never")});
  EXPECT_NE(dynamic_cast<StderrOutput*>(&status->output()), nullptr);
  status->write(log::Level::info, "t", "below warn");
  status->write(log::Level::warn, "t", "to stderr");

  std::string file = slurp(log_);
  EXPECT_NE(file.find(" INFO  tessaraloom_cli_agent::daemon] to the file\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("filtered out"), std::string::npos);
  EXPECT_EQ(file.find("to stderr"), std::string::npos);
  std::string errs = slurp(err_);
  EXPECT_NE(errs.find(" WARN  t] to stderr\n"), std::string::npos) << errs;
  EXPECT_EQ(errs.find("below warn"), std::string::npos);
}

TEST_F(LogOutputTest, UnopenableLogFileFallsBackToStderrWithWarning) {
  int err = open_append(err_);
  StderrRedirect redirect(err);
  ::close(err);
  std::ofstream(tmp_.path() / "plain") << "a file, not a directory";
  auto logger = build_logger(LoggingOptions{.debug = false,
                                            .is_run = true,
                                            .level = "info",
                                            .console_logging = false,
                                            .log_path = tmp_.path() / "plain" / "a.log"},
                             LogEnvironment{});
  EXPECT_NE(dynamic_cast<StderrOutput*>(&logger->output()), nullptr);
  EXPECT_EQ(slurp(err_), "Warning: cannot open the configured log file; diagnostics will use stderr.\n");
}

TEST_F(LogOutputTest, LogPathWithNulByteNeverWritesTheShorterName) {
  int err = open_append(err_);
  StderrRedirect redirect(err);
  ::close(err);
  const fs::path victim = tmp_.path() / "victim.log";
  std::ofstream(victim) << "kept";
  fs::path with_nul = victim;
  with_nul += std::string("\0.log", 5);
  auto logger = build_logger(
      LoggingOptions{.debug = false, .is_run = true, .level = "info", .console_logging = false, .log_path = with_nul},
      LogEnvironment{});
  logger->write(log::Level::error, "t", "record");
  EXPECT_NE(dynamic_cast<StderrOutput*>(&logger->output()), nullptr);
  EXPECT_EQ(slurp(victim), "kept");
}

}  // namespace
}  // namespace tl::core
