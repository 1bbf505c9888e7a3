// Lock files, atomic replacement, file identity, home directory and UUIDs on
// a real file system.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "platform/os/atomic_replace.hpp"
#include "platform/os/home_dir.hpp"
#include "platform/os/lock_file.hpp"
#include "platform/os/random_uuid.hpp"
#include "support/temp_dir.hpp"

namespace tl::os {
namespace {

namespace fs = std::filesystem;

class OsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  tl::test::TempDir tmp_{"os"};
  fs::path dir_;
};

TEST_F(OsTest, LockFileIsExclusiveAcrossOpenDescriptions) {
  const fs::path path = dir_ / "x.lock";
  auto first = LockFile::open(path);
  auto second = LockFile::open(path);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(first->try_lock(), true);
  EXPECT_EQ(second->try_lock(), false);
  first->close();
  EXPECT_EQ(second->try_lock(), true);
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(OsTest, LockFileNoticesItsNameMovedAway) {
  const fs::path path = dir_ / "y.lock";
  auto lock = LockFile::open(path);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->still_at(path), true);
  fs::rename(path, dir_ / "moved.lock");
  EXPECT_EQ(lock->still_at(path), false);
  std::ofstream(path) << "";
  EXPECT_EQ(lock->still_at(path), false);
  EXPECT_EQ(lock->still_at(dir_ / "moved.lock"), true);
}

TEST_F(OsTest, AtomicReplaceWritesAnOwnerOnlyFile) {
  const fs::path target = dir_ / "f.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  auto done = atomic_replace(dir_, dir_ / "f.json.1.tmp", target, "new text");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(read(target), "new text");
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "f.json.1.tmp"));
}

TEST_F(OsTest, AtomicReplaceGivesExactlyTheAskedModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> asked;
    unsigned expected;
  };
  const Case cases[] = {
      {022, 0644, 0644u}, {077, 0644, 0644u},         {0, 0644, 0644u},
      {027, 0600, 0600u}, {077, std::nullopt, 0600u}, {0, std::nullopt, 0600u},
  };
  const fs::path target = dir_ / "m.plist";
  for (const auto& c : cases) {
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0666);
    mode_t saved = ::umask(c.umask);
    auto done = atomic_replace(dir_, dir_ / "m.plist.tmp", target, "text", c.asked);
    ::umask(saved);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(read(target), "text");
    EXPECT_EQ(mode(target), c.expected) << std::oct << c.umask;
    EXPECT_FALSE(fs::exists(dir_ / "m.plist.tmp"));
  }
}

TEST_F(OsTest, AtomicReplaceFailuresNameTheirStep) {
  const fs::path target = dir_ / "g.json";
  std::ofstream(target) << "old";
  // A temporary name that already exists belongs to someone else: left alone.
  std::ofstream(dir_ / "taken.tmp") << "theirs";
  auto taken = atomic_replace(dir_, dir_ / "taken.tmp", target, "new");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().step, ReplaceStep::create_temporary);
  EXPECT_EQ(taken.error().error, std::errc::file_exists);
  EXPECT_EQ(read(dir_ / "taken.tmp"), "theirs");
  EXPECT_EQ(read(target), "old");

  std::string with_nul = (dir_ / "h.json").string();
  with_nul.insert(with_nul.size() - 2, 1, '\0');
  auto nul = atomic_replace(dir_, dir_ / "h.tmp", fs::path(with_nul), "x");
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().step, ReplaceStep::rename);
  EXPECT_FALSE(fs::exists(dir_ / "h.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "h.js"));

  auto no_dir = atomic_replace(dir_ / "nope", dir_ / "nope" / "t.tmp", dir_ / "nope" / "t", "x");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().step, ReplaceStep::open_directory);
}

TEST(HomeDir, EnvironmentFirstThenPasswordDatabase) {
  std::optional<std::string> saved;
  if (const char* h = std::getenv("HOME")) saved = h;
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(home_dir(), fs::path("/some/home"));
  ::setenv("HOME", "", 1);
  auto from_db = home_dir();
  EXPECT_TRUE(from_db.has_value());
  EXPECT_NE(from_db, fs::path(""));
  if (saved) ::setenv("HOME", saved->c_str(), 1);
}

TEST(RandomUuid, VersionFourLowercaseHyphenated) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string u = random_uuid_v4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tl::os
