#include "daemon/daemon_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "daemon/pid_file.hpp"
#include "platform/os/private_dir.hpp"
#include "support/foreign_lock.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using tl::daemon::DaemonLock;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void touch(const fs::path& p) { std::ofstream(p) << ""; }

struct AcquireCase {
  const char* name;
  // Prepares the directory handed to acquire (given a fresh 0700 one) and
  // returns the path to pass.
  std::function<fs::path(const fs::path&)> prepare;
  const char* error;  // nullptr: acquired
  bool lock_file_created;
};

fs::path agent_dir_in(const fs::path& root) {
  fs::path dir = root / "agent";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  return dir;
}

}  // namespace

class DaemonLockAcquire : public testing::TestWithParam<AcquireCase> {};

TEST_P(DaemonLockAcquire, Table) {
  const AcquireCase& c = GetParam();
  tl::test::TempDir tmp;
  fs::path given = c.prepare(agent_dir_in(tmp.path()));
  auto lock = DaemonLock::acquire(given);
  if (c.error == nullptr) {
    ASSERT_TRUE(lock) << lock.error().full();
    EXPECT_EQ((*lock)->directory(), fs::canonical(given));
    EXPECT_EQ(mode_of((*lock)->path()), 0600);
  } else {
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), c.error);
  }
  std::error_code ec;
  EXPECT_EQ(fs::exists(fs::symlink_status(given / tl::daemon::kDaemonLockFileName, ec)), c.lock_file_created);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonLockAcquire,
    testing::Values(AcquireCase{"owner_only", [](const fs::path& d) { return d; }, nullptr, true},
                    AcquireCase{"owner_read_by_others",
                                [](const fs::path& d) {
                                  fs::permissions(d, fs::perms::owner_all | fs::perms::group_read |
                                                         fs::perms::group_exec | fs::perms::others_read |
                                                         fs::perms::others_exec);
                                  return d;
                                },
                                nullptr, true},
                    AcquireCase{"group_writable",
                                [](const fs::path& d) {
                                  fs::permissions(d, fs::perms::owner_all | fs::perms::group_all |
                                                         fs::perms::others_read | fs::perms::others_exec);
                                  return d;
                                },
                                "Agent directory must be owned by this user and not writable by other users", false},
                    AcquireCase{"reached_through_symlink",
                                [](const fs::path& d) {
                                  fs::path link = d.parent_path() / "link";
                                  fs::create_directory_symlink(d, link);
                                  return link;
                                },
                                nullptr, true},
                    AcquireCase{"missing_directory", [](const fs::path& d) { return d / "absent"; },
                                "Cannot resolve agent directory", false},
                    AcquireCase{"not_a_directory",
                                [](const fs::path& d) {
                                  touch(d / "plain");
                                  return d / "plain";
                                },
                                "Agent directory must be owned by this user and not writable by other users", false},
                    AcquireCase{"lock_is_symlink",
                                [](const fs::path& d) {
                                  touch(d / "elsewhere");
                                  fs::create_symlink(d / "elsewhere", d / tl::daemon::kDaemonLockFileName);
                                  return d;
                                },
                                "Cannot open daemon ownership lock; inspect the agent directory", true},
                    AcquireCase{"lock_with_two_links",
                                [](const fs::path& d) {
                                  touch(d / tl::daemon::kDaemonLockFileName);
                                  fs::permissions(d / tl::daemon::kDaemonLockFileName,
                                                  fs::perms::owner_read | fs::perms::owner_write);
                                  fs::create_hard_link(d / tl::daemon::kDaemonLockFileName, d / "second");
                                  return d;
                                },
                                "Daemon ownership lock must be a regular file owned only by this user", true},
                    AcquireCase{"lock_writable_by_group",
                                [](const fs::path& d) {
                                  touch(d / tl::daemon::kDaemonLockFileName);
                                  fs::permissions(d / tl::daemon::kDaemonLockFileName, fs::perms::owner_read |
                                                                                           fs::perms::owner_write |
                                                                                           fs::perms::group_write);
                                  return d;
                                },
                                "Daemon ownership lock must be a regular file owned only by this user", true},
                    AcquireCase{"lock_is_a_fifo",
                                [](const fs::path& d) {
                                  EXPECT_EQ(::mkfifo((d / tl::daemon::kDaemonLockFileName).c_str(), 0600), 0);
                                  return d;
                                },
                                "Daemon ownership lock must be a regular file owned only by this user", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonLock, HeldElsewhereRefusesUntilReleased) {
  tl::test::TempDir tmp;
  fs::path dir = agent_dir_in(tmp.path());
  {
    tl::test::ForeignLock foreign(dir / tl::daemon::kDaemonLockFileName, 5000);
    auto lost = DaemonLock::acquire(dir);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(),
              "Another agent is running or shutting down; stop it before starting a second agent");
  }
  auto first = DaemonLock::acquire(dir);
  ASSERT_TRUE(first) << first.error().full();
  // A second start in this process opens its own description and loses too.
  auto second = DaemonLock::acquire(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "Another agent is running or shutting down; stop it before starting a second agent");
  // The lock lives while any holder keeps a reference.
  auto shared = *first;
  first->reset();
  EXPECT_FALSE(DaemonLock::acquire(dir));
  shared.reset();
  EXPECT_TRUE(DaemonLock::acquire(dir));
}

TEST(DaemonLock, VerifyNoticesTheFileGoneOrReplaced) {
  tl::test::TempDir tmp;
  fs::path dir = agent_dir_in(tmp.path());
  auto lock = DaemonLock::acquire(dir);
  ASSERT_TRUE(lock) << lock.error().full();
  EXPECT_TRUE((*lock)->verify());

  fs::path path = (*lock)->path();
  fs::rename(path, dir / "moved");
  auto gone = (*lock)->verify();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Daemon ownership lock disappeared; stop and inspect the agent directory");

  touch(path);
  auto replaced = (*lock)->verify();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "Daemon ownership lock changed; stop and inspect the agent directory");

  fs::remove(path);
  fs::rename(dir / "moved", path);
  fs::create_hard_link(path, dir / "second");
  auto linked = (*lock)->verify();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "Daemon ownership lock changed; stop and inspect the agent directory");
}

TEST(PidFile, WritesDigitsOwnerOnlyAndReplacesALinkUnfollowed) {
  tl::test::TempDir tmp;
  fs::path dir = tmp.path() / "home" / ".tessaraloom";
  fs::path pid = dir / tl::daemon::kPidFileName;

  mode_t old = ::umask(0);
  auto written = tl::daemon::write_pid_file(dir, 4321);
  ::umask(old);
  ASSERT_TRUE(written) << written.error().full();
  EXPECT_EQ(mode_of(dir), 0700);
  EXPECT_EQ(mode_of(pid), 0600);
  std::ifstream in(pid);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "4321");

  fs::remove(pid);
  fs::path victim = tmp.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, pid);
  ASSERT_TRUE(tl::daemon::write_pid_file(dir, 7));
  EXPECT_FALSE(fs::is_symlink(pid));
  std::ifstream victim_in(victim);
  std::string kept((std::istreambuf_iterator<char>(victim_in)), {});
  EXPECT_EQ(kept, "keep");
}

TEST(PidFile, ADirectoryAtTheNameFails) {
  tl::test::TempDir tmp;
  fs::create_directories(tmp.path() / tl::daemon::kPidFileName / "inside");
  auto written = tl::daemon::write_pid_file(tmp.path(), 1);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Failed to write PID file");
}

TEST(PrivateDirectories, NewOnesOwnerOnlyExistingOnesUntouched) {
  tl::test::TempDir tmp;
  fs::path existing = tmp.path() / "home";
  fs::create_directory(existing);
  fs::permissions(existing,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::replace);
  mode_t old = ::umask(002);
  auto ec = tl::os::create_private_directories(existing / ".tessaraloom" / "logs");
  ::umask(old);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(mode_of(existing), 0755);
  EXPECT_EQ(mode_of(existing / ".tessaraloom"), 0700);
  EXPECT_EQ(mode_of(existing / ".tessaraloom" / "logs"), 0700);
  EXPECT_FALSE(tl::os::create_private_directories(existing / ".tessaraloom"));
}
