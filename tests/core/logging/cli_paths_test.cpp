#include "core/logging/cli_paths.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using tl::test::TempDir;

class CliPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / ".tessaraloom");
    fs::create_directories(base() / "real" / "logs");
    fs::create_directory_symlink(base() / "real", base() / "link");
    std::ofstream(base() / "real" / "present.log") << "x";
  }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path base() const { return tmp_.path() / "base"; }
  fs::path resolve(const fs::path& p) const {
    auto r = resolve_cli_path(p, home(), base());
    EXPECT_TRUE(r.has_value()) << p;
    return r.value_or(fs::path());
  }

  TempDir tmp_;
};

TEST_F(CliPaths, ResolvesHomeFormsRelativeAndMissingPaths) {
  struct Case {
    fs::path input;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"~", home()},
      {"~/", home()},
      {"~/x", home() / "x"},
      {"~/.tessaraloom/../y.log", home() / "y.log"},
      {"~x", base() / "~x"},
      {"link/present.log", base() / "real" / "present.log"},
      // The file is missing but its directory exists: the directory is canonical.
      {"link/logs/new.log", base() / "real" / "logs" / "new.log"},
      // Neither exists: lexical form, the symbolic link left as it is.
      {"link/missing/new.log", base() / "link" / "missing" / "new.log"},
      {"a/../b.log", base() / "b.log"},
      {"./c/./d.log", base() / "c" / "d.log"},
      {"/../x.log", "/x.log"},
      {"/", "/"},
      // Cut at the NUL byte the name would be an existing file; it must not
      // resolve to it.
      {fs::path(std::string("link/present.log\0x", 18)), base() / "link" / std::string("present.log\0x", 13)},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.input).native(), c.expected.native()) << c.input;
}

TEST_F(CliPaths, EmptyPathFails) {
  auto r = resolve_cli_path("", home(), base());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Path cannot be empty");
}

TEST_F(CliPaths, ConfigFileFlagBeatsEnvironmentBeatsDefault) {
  auto by_default = choose_config_file(std::nullopt, std::nullopt, home(), base());
  ASSERT_TRUE(by_default);
  EXPECT_EQ(by_default->path, home() / ".tessaraloom" / "config.json");
  EXPECT_TRUE(by_default->is_default);

  const fs::path env = "env.json";
  auto by_env = choose_config_file(std::nullopt, env, home(), base());
  ASSERT_TRUE(by_env);
  EXPECT_EQ(by_env->path, base() / "env.json");
  EXPECT_FALSE(by_env->is_default);

  auto by_flag = choose_config_file(fs::path("~/other.json"), env, home(), base());
  ASSERT_TRUE(by_flag);
  EXPECT_EQ(by_flag->path, home() / "other.json");
  EXPECT_FALSE(by_flag->is_default);
}

TEST_F(CliPaths, DefaultConfigSpelledDifferentlyIsStillTheDefault) {
  for (fs::path spelled : {fs::path("~/.tessaraloom/config.json"), fs::path("config.json"),
                           fs::path("../.tessaraloom/./config.json"), home() / ".tessaraloom" / "config.json"}) {
    auto r = choose_config_file(spelled, std::nullopt, home(), home() / ".tessaraloom");
    ASSERT_TRUE(r) << spelled;
    EXPECT_TRUE(r->is_default) << spelled;
  }
}

TEST_F(CliPaths, LogFileEnvironmentBeatsConfiguredBeatsDefault) {
  const fs::path config = base() / "real" / "config.json";

  auto by_default = choose_log_file(std::nullopt, home(), base(), config, std::nullopt);
  ASSERT_TRUE(by_default);
  EXPECT_EQ(*by_default, home() / ".tessaraloom" / "logs" / "agent.log");

  // A relative configured log file sits beside the configuration, not in the working directory.
  auto by_config = choose_log_file(std::nullopt, home(), base(), config, fs::path("agent.log"));
  ASSERT_TRUE(by_config);
  EXPECT_EQ(*by_config, base() / "real" / "agent.log");

  auto by_env = choose_log_file(fs::path("from-env.log"), home(), base(), config, fs::path("agent.log"));
  ASSERT_TRUE(by_env);
  EXPECT_EQ(*by_env, base() / "from-env.log");
}

TEST_F(CliPaths, LogFileFailures) {
  auto empty = choose_log_file(std::nullopt, home(), base(), base() / "config.json", fs::path(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Path cannot be empty");

  auto root = choose_log_file(std::nullopt, home(), base(), "/", std::nullopt);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "Config path has no parent directory");
}

}  // namespace
}  // namespace tl::core
