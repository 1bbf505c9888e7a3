// The configuration manager against a real file system: creation with the
// default text, read-only opening, lock contention with another process,
// locked updates, and saves that survive being killed at any moment.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/foreign_lock.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "base/input_limits.hpp"
#include "core/config/config_manager.hpp"

namespace tl::core {
namespace {

using tl::test::ForeignLock;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename());
  return out;
}

std::string golden_default() { return read_file(fs::path(TL_SOURCE_DIR) / "tests/core/config/default_config.json"); }

class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", root_.c_str(), 1);
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  // A manager on a file that exists, made with the defaults.
  ConfigManager fresh(const fs::path& path) {
    auto m = ConfigManager::create(path);
    EXPECT_TRUE(m.has_value()) << m.error().full();
    return std::move(*m);
  }

  tl::test::TempDir tmp_{"cfg"};
  fs::path root_;
  std::optional<std::string> old_home_;
  fs::path old_cwd_;
};

TEST_F(ConfigManagerTest, FreshHomeGetsTheDefaultFileOwnerOnly) {
  auto m = ConfigManager::create(std::nullopt);
  ASSERT_TRUE(m.has_value()) << m.error().full();
  const fs::path dir = root_ / ".tessaraloom";
  EXPECT_EQ(m->path(), dir / "config.json");
  EXPECT_EQ(read_file(dir / "config.json"), golden_default());
  EXPECT_EQ(mode_of(dir / "config.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "config.json.lock"), 0600u);
  EXPECT_TRUE(temporaries_in(dir).empty());
  EXPECT_EQ(m->in_memory(), AgentConfig::make_default());
  EXPECT_EQ(agent_dir(), dir);
}

TEST_F(ConfigManagerTest, ReadOnlyOpenOfAMissingFileWritesNothing) {
  const fs::path path = root_ / "absent" / "config.json";
  auto m = ConfigManager::open_read_only(path);
  ASSERT_TRUE(m.has_value()) << m.error().full();
  EXPECT_EQ(m->in_memory(), AgentConfig::make_default());
  EXPECT_EQ(m->path(), path);
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

TEST_F(ConfigManagerTest, ExistingFileIsOnlyRead) {
  const fs::path path = root_ / "config.json";
  const std::string text =
      R"({"server":{},"audio":{"sample_rate":48000},"agent":{"x":1},"logging":{"level":"debug"},"custom":{"k":true}})";
  write_file(path, text);
  ::chmod(path.c_str(), 0644);
  struct stat before {};
  ::stat(path.c_str(), &before);

  auto m = ConfigManager::create(path);
  ASSERT_TRUE(m.has_value()) << m.error().full();
  EXPECT_EQ(read_file(path), text);
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(m->in_memory().audio.sample_rate, 48000u);
  EXPECT_EQ(m->in_memory().logging.level, "debug");
  EXPECT_FALSE(m->in_memory().agent_state.has_value());
  auto ro = ConfigManager::open_read_only(path);
  ASSERT_TRUE(ro.has_value());
  EXPECT_EQ(ro->in_memory(), m->in_memory());
}

TEST_F(ConfigManagerTest, BrokenFilesTable) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string strict;     // create()
    std::string read_only;  // open_read_only()
  } cases[] = {
      {"empty", "", "Failed to parse config file", "Failed to parse config file; repair it before retrying"},
      {"truncated", golden_default().substr(0, 200), "Failed to parse config file",
       "Failed to parse config file; repair it before retrying"},
      {"not utf8", "{\"server\":{},\"audio\":{},\"agent\":{\"name\":\"\xFF\"},\"logging\":{}}",
       "Failed to read config file", "Failed to read config file"},
      // Valid text, but past the size limit: refused before it is held whole.
      {"oversized", golden_default() + std::string(20u << 20, ' '), "Failed to read config file",
       "Failed to read config file"},
  };
  for (const auto& c : cases) {
    const fs::path path = root_ / (c.name + ".json");
    auto m = fresh(path);
    m.set_custom("k", 1);
    write_file(path, c.bytes);

    auto strict = ConfigManager::create(path);
    ASSERT_FALSE(strict.has_value()) << c.name;
    EXPECT_EQ(strict.error().message(), c.strict) << c.name;
    auto ro = ConfigManager::open_read_only(path);
    ASSERT_FALSE(ro.has_value()) << c.name;
    EXPECT_EQ(ro.error().message(), c.read_only) << c.name;
    ASSERT_NE(ro.error().cause(), nullptr);

    // The lenient readers fall back: load to the copy in memory, get_custom to absent.
    EXPECT_EQ(m.load().custom.at("k"), 1) << c.name;
    EXPECT_EQ(m.get_custom("k"), std::nullopt) << c.name;
    auto update = m.set_custom("k", 2);
    ASSERT_FALSE(update.has_value()) << c.name;
    EXPECT_EQ(m.in_memory().custom.at("k"), 1) << c.name;
    EXPECT_EQ(read_file(path), c.bytes) << c.name;
  }
}

TEST_F(ConfigManagerTest, SizeLimitHoldsForReadsAndWrites) {
  const fs::path path = root_ / "config.json";
  std::string text = golden_default();
  text.resize(limits::config_file_bytes, ' ');
  write_file(path, text);
  auto m = ConfigManager::create(path);
  ASSERT_TRUE(m.has_value()) << m.error().full();
  EXPECT_EQ(m->in_memory(), AgentConfig::make_default());

  text += ' ';
  write_file(path, text);
  auto over = ConfigManager::create(path);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().full(), "Failed to read config file: file is larger than 16777216 bytes");

  // A save that would pass the limit is refused, and the file stays readable.
  const fs::path other = root_ / "other.json";
  auto m2 = fresh(other);
  auto big = m2.set_custom("blob", std::string(limits::config_file_bytes, 'x'));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().full(), "Failed to serialize config: config text is larger than 16777216 bytes");
  EXPECT_EQ(read_file(other), golden_default());
  EXPECT_TRUE(temporaries_in(root_).empty());
}

TEST_F(ConfigManagerTest, ParseFailureCarriesThePosition) {
  const fs::path path = root_ / "config.json";
  write_file(path, "{}");
  auto m = ConfigManager::create(path);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().full(), "Failed to parse config file: missing field `server` at line 1 column 2");
}

TEST_F(ConfigManagerTest, PathChoiceTable) {
  fs::create_directories(root_ / "cwd");
  fs::current_path(root_ / "cwd");
  struct Case {
    std::string given;
    fs::path expected;
  } cases[] = {
      {"~/profiles/a.json", root_ / "profiles" / "a.json"},
      {"bare.json", root_ / "cwd" / "bare.json"},
      {"~", root_ / "cwd" / "~"},
      {"~someone/c.json", root_ / "cwd" / "~someone" / "c.json"},
      {"sub/../d.json", root_ / "cwd" / "d.json"},
      {(root_ / "abs" / "e.json").string(), root_ / "abs" / "e.json"},
  };
  for (const auto& c : cases) {
    auto m = ConfigManager::create(fs::path(c.given));
    ASSERT_TRUE(m.has_value()) << c.given << ": " << m.error().full();
    EXPECT_EQ(m->path(), c.expected) << c.given;
    EXPECT_EQ(read_file(c.expected), golden_default()) << c.given;
  }
  auto dots = ConfigManager::create(fs::path("made/.."));
  ASSERT_FALSE(dots.has_value());
  EXPECT_EQ(dots.error().message(), "Config path has no filename");
  EXPECT_TRUE(fs::is_directory(root_ / "cwd" / "made"));
}

TEST_F(ConfigManagerTest, SetCustomUpdatesFileAndMemory) {
  const fs::path path = root_ / "config.json";
  auto m = fresh(path);
  ConfigManager copy = m;
  ASSERT_TRUE(m.set_custom("audio_device_pref", "USB Mic").has_value());
  ASSERT_TRUE(m.set_custom("audio_device_pref", "Built-in").has_value());
  EXPECT_EQ(copy.in_memory().custom.at("audio_device_pref"), "Built-in");
  EXPECT_EQ(m.get_custom("audio_device_pref"), nlohmann::json("Built-in"));
  EXPECT_EQ(m.get_custom("other"), std::nullopt);
  auto on_disk = load_config_file(path);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(*on_disk, m.in_memory());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(temporaries_in(root_).empty());
}

TEST_F(ConfigManagerTest, LockedUpdateStartsFromTheFileNotTheCopy) {
  const fs::path path = root_ / "config.json";
  auto a = fresh(path);
  auto b = fresh(path);  // a second process's view
  ASSERT_TRUE(b.set_custom("from_b", 1).has_value());
  ASSERT_TRUE(a.set_custom("from_a", 2).has_value());
  auto final_config = load_config_file(path);
  ASSERT_TRUE(final_config.has_value());
  EXPECT_EQ(final_config->custom.size(), 2u);
  auto refused = a.locked_update([](AgentConfig& c) -> Result<void> {
    c.custom["never"] = 1;
    return fail("changed my mind");
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "changed my mind");
  EXPECT_FALSE(load_config_file(path)->custom.contains("never"));
  EXPECT_FALSE(a.in_memory().custom.contains("never"));
}

TEST_F(ConfigManagerTest, ForeignLockPastTwoSecondsTimesOut) {
  const fs::path path = root_ / "config.json";
  auto m = fresh(path);
  {
    ForeignLock holder(config_lock_path(path), 3000);
    auto start = std::chrono::steady_clock::now();
    auto created = ConfigManager::create(path);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message(), "Timed out locking config");
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
  }
  {
    ForeignLock holder(config_lock_path(path), 3000);
    auto update = m.set_custom("k", 1);
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().message(), "Timed out locking config");
  }
  EXPECT_FALSE(load_config_file(path)->custom.contains("k"));
}

TEST_F(ConfigManagerTest, ForeignLockReleasedInTimeLetsWritersProceed) {
  const fs::path path = root_ / "config.json";
  auto m = fresh(path);
  {
    ForeignLock holder(config_lock_path(path), 800);
    auto update = m.set_custom("k", 1);
    ASSERT_TRUE(update.has_value()) << update.error().full();
  }
  {
    ForeignLock holder(config_lock_path(path), 800);
    auto created = ConfigManager::create(path);
    ASSERT_TRUE(created.has_value()) << created.error().full();
    EXPECT_EQ(created->in_memory().custom.at("k"), 1);
  }
}

TEST_F(ConfigManagerTest, FailedSaveLeavesTargetAndNoTemporary) {
  const fs::path path = root_ / "config.json";
  fs::create_directories(path / "occupied");  // a directory where the file should go
  auto saved = save_config_file(path, AgentConfig::make_default());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "Failed to replace config file");
  EXPECT_TRUE(fs::is_directory(path / "occupied"));
  EXPECT_TRUE(temporaries_in(root_).empty());

  auto no_dir = save_config_file(root_ / "missing" / "config.json", AgentConfig::make_default());
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message(), "Failed to open config directory");

  AgentConfig bad = AgentConfig::make_default();
  bad.logging.log_file = fs::path("/tmp/\xFE");
  auto unserializable = save_config_file(root_ / "other.json", bad);
  ASSERT_FALSE(unserializable.has_value());
  EXPECT_EQ(unserializable.error().message(), "Failed to serialize config");
  EXPECT_FALSE(fs::exists(root_ / "other.json"));

  auto root_path = save_config_file("/", AgentConfig::make_default());
  ASSERT_FALSE(root_path.has_value());
  EXPECT_EQ(root_path.error().message(), "Config path has no parent");
}

// A child saves two different texts in turn until it is killed; whenever it
// dies, the file holds one of the two texts whole.
TEST_F(ConfigManagerTest, SaveKilledAtAnyMomentLeavesOldOrNewText) {
  const fs::path path = root_ / "config.json";
  AgentConfig a = AgentConfig::make_default();
  AgentConfig b = AgentConfig::make_default();
  b.custom["blob"] = std::string(256 * 1024, 'b');
  const std::string text_a = *a.write_pretty();
  const std::string text_b = *b.write_pretty();
  ASSERT_TRUE(save_config_file(path, a).has_value());

  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(progress[0]);
      for (unsigned i = 0;; ++i) {
        if (!save_config_file(path, (i % 2) ? b : a)) ::_exit(2);
        char c = 's';
        if (::write(progress[1], &c, 1) != 1) ::_exit(3);
      }
    }
    ::close(progress[1]);
    // Let a random number of saves complete, then kill somewhere inside the
    // next one (a random short spin moves the moment around).
    int saves = std::uniform_int_distribution<int>(1, 4)(rng);
    char c;
    for (int i = 0; i < saves; ++i) ASSERT_EQ(::read(progress[0], &c, 1), 1);
    auto spin_until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
    while (std::chrono::steady_clock::now() < spin_until) {}
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "saver failed with status " << WEXITSTATUS(status);

    std::string now = read_file(path);
    ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
    ASSERT_TRUE(load_config_file(path).has_value());
  }
}

TEST_F(ConfigManagerTest, SaveRemovesOnlyOurOwnStaleTemporaries) {
  const fs::path path = root_ / "config.json";
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string name;
    bool ours;
  } cases[] = {
      {"config.json." + uuid + ".tmp", true},
      {"config.json.1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp", true},
      {"config.json.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp", false},
      {"config.json." + uuid + ".tmp.bak", false},
      {"config.json.notes.tmp", false},
      {"config.json." + uuid.substr(1) + ".tmp", false},
      {"other.json." + uuid + ".tmp", false},
      {"xconfig.json." + uuid + ".tmp", false},
  };
  for (const auto& c : cases) {
    write_file(root_ / c.name, "{}");
    EXPECT_EQ(is_temp_config_name(c.name, "config.json"), c.ours) << c.name;
  }
  ASSERT_TRUE(save_config_file(path, AgentConfig::make_default()).has_value());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root_ / c.name), !c.ours) << c.name;
  EXPECT_EQ(read_file(path), golden_default());
}

// Locked updates killed at random leave temporaries (full copies with the
// session token); the next locked save removes every one of them.
TEST_F(ConfigManagerTest, TemporariesOfKilledSavesDoNotOutliveTheNextSave) {
  const fs::path path = root_ / "config.json";
  auto m = fresh(path);
  const nlohmann::json blob = std::string(256 * 1024, 'b');
  std::mt19937 rng(54321);
  int left_behind = 0;
  for (int round = 0; round < 20; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(progress[0]);
      auto child = ConfigManager::create(path);
      if (!child) ::_exit(2);
      for (unsigned i = 0;; ++i) {
        if (!child->set_custom("blob", (i % 2) ? blob : nlohmann::json(i))) ::_exit(3);
        char c = 's';
        if (::write(progress[1], &c, 1) != 1) ::_exit(4);
      }
    }
    ::close(progress[1]);
    int saves = std::uniform_int_distribution<int>(1, 3)(rng);
    char c;
    for (int i = 0; i < saves; ++i) ASSERT_EQ(::read(progress[0], &c, 1), 1);
    auto spin_until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
    while (std::chrono::steady_clock::now() < spin_until) {}
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "saver failed with status " << WEXITSTATUS(status);
    left_behind += !temporaries_in(root_).empty();

    ASSERT_TRUE(m.set_custom("round", round).has_value());
    ASSERT_TRUE(temporaries_in(root_).empty()) << "round " << round;
  }
  // Not asserted: how often a kill lands inside the write depends on the machine.
  std::cout << left_behind << " of 20 kills left a temporary behind\n";
}

}  // namespace
}  // namespace tl::core
