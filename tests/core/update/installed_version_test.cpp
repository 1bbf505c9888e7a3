// The installed-version check against small scripts standing in for the
// installed executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/update/installed_version.hpp"
#include "release_signer.hpp"
#include "support/fake_backend.hpp"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstalledVersionTest : public ::testing::Test {
 protected:
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = dir_.path() / name;
    test::write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  test::TempDir dir_;
};

TEST_F(InstalledVersionTest, AcceptsOnlyTheExpectedAnswer) {
  const std::string changed =
      "Installed CLI changed since this command started; run update again with the new executable";
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"right", "echo 'tessaraloom-agent 0.2.16'\n", nullptr},
      {"padded", "printf '  tessaraloom-agent 0.2.16 \\n\\n'\n", nullptr},
      {"wrong text", "echo 'tessaraloom-agent 0.2.15'\n", changed.c_str()},
      {"exit 1", "echo 'tessaraloom-agent 0.2.16'\nexit 1\n", changed.c_str()},
      {"argument passed", "[ \"$1\" = --version ] && [ $# = 1 ] && echo 'tessaraloom-agent 0.2.16'\n", nullptr},
      {"256 bytes", "printf 'tessaraloom-agent 0.2.16'; head -c 232 /dev/zero | tr '\\0' ' '\n", changed.c_str()},
      {"255 bytes", "printf 'tessaraloom-agent 0.2.16'; head -c 231 /dev/zero | tr '\\0' ' '\n", nullptr},
      {"stdin is empty", "read line; echo \"tessaraloom-agent 0.2.16$line\"\n", nullptr},
  };
  for (const auto& c : cases) {
    auto r = check_installed_version(script(c.name, c.body), "tessaraloom-agent 0.2.16", 5000ms);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(InstalledVersionTest, MissingExecutableIsASpawnFailure) {
  auto r = check_installed_version(dir_.path() / "absent", "tessaraloom-agent 0.2.16", 5000ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Cannot inspect installed CLI version; nothing was installed");
}

TEST_F(InstalledVersionTest, ChildPastTheLimitIsKilledAndReaped) {
  fs::path pid_file = dir_.path() / "pid";
  auto slow = script("slow", "echo $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
  auto r = check_installed_version(slow, "tessaraloom-agent 0.2.16", 1000ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Installed CLI version check timed out; nothing was installed");
  EXPECT_TRUE(r.error().is(FailureKind::timed_out));
  pid_t pid = std::stoi(test::read_file(pid_file));
  // Reaped, not a zombie: the process id no longer exists.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tl::core
