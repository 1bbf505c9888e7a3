// Files by name through a directory descriptor, and a child's output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/os/child_output.hpp"
#include "platform/os/dir_file.hpp"

namespace tl::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DirFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "dirfileXXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_path_ = tmpl;
    std::ofstream(dir_path_ / "file") << "content";
    fs::create_symlink(dir_path_ / "file", dir_path_ / "link");
    auto d = open_directory(dir_path_);
    ASSERT_TRUE(d.has_value());
    dir_ = std::move(*d);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_path_, ec);
  }
  fs::path dir_path_;
  UniqueFd dir_;
};

TEST_F(DirFileTest, NamesAreSingleComponentsAndFinalLinksAreNotFollowed) {
  const std::vector<std::string_view> bad_names = {"", ".", "..", "a/b", "../file", std::string_view("fi\0le", 5)};
  for (std::string_view bad : bad_names) {
    auto fd = open_at(dir_.get(), bad, O_RDONLY);
    ASSERT_FALSE(fd.has_value()) << bad;
    EXPECT_EQ(fd.error(), std::errc::invalid_argument) << bad;
  }
  auto link = open_at(dir_.get(), "link", O_RDONLY);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), std::errc::too_many_symbolic_link_levels);
  auto st = stat_at(dir_.get(), "link");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_TRUE(open_at(dir_.get(), "file", O_RDONLY).has_value());
  // The directory itself is opened only when it is not a link.
  EXPECT_FALSE(open_directory(dir_path_ / "link").has_value());
}

TEST_F(DirFileTest, RenameAndUnlinkStayInTheDirectory) {
  auto fd = open_at(dir_.get(), "new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd.has_value());
  std::string_view text = "replacement";
  EXPECT_FALSE(write_all(fd->get(), std::as_bytes(std::span(text.data(), text.size()))));
  EXPECT_FALSE(open_at(dir_.get(), "new", O_WRONLY | O_CREAT | O_EXCL, 0600).has_value());
  EXPECT_FALSE(rename_at(dir_.get(), "new", "file"));
  std::ifstream in(dir_path_ / "file");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "replacement");
  EXPECT_EQ(rename_at(dir_.get(), "file", "../escaped"), std::errc::invalid_argument);
  EXPECT_FALSE(unlink_at(dir_.get(), "link"));
  EXPECT_TRUE(fs::exists(dir_path_ / "file"));
  EXPECT_EQ(unlink_at(dir_.get(), "link"), std::errc::no_such_file_or_directory);
}

TEST(ChildOutput, KeepsTheFirstBytesAndCountsTheRest) {
  auto r = run_child_output("/bin/sh", {"-c", "printf 0123456789; echo err >&2; exit 3"}, 4, 10000ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->output, "0123");
  EXPECT_EQ(r->total_bytes, 10u);
  auto killed = run_child_output("/bin/sh", {"-c", "kill -9 $$"}, 4, 10000ms);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_status, -1);
  // Output that never ends is bounded by the limit as well.
  auto endless = run_child_output("/bin/sh", {"-c", "exec yes"}, 4, 300ms);
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().step, ChildStep::timed_out);
}

}  // namespace
}  // namespace tl::os
