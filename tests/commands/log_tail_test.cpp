// The log tail over real files: sizes around the 1 MiB window, line endings,
// empty and missing files. Nothing is created or changed.

#include <gtest/gtest.h>

#include <fstream>

#include "commands/log_tail.hpp"
#include "support/temp_dir.hpp"

namespace tl::commands {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Numbered lines "line N" padded with x to `width` bytes including "\n",
// until the file holds `total` bytes (the last line may be cut).
std::string numbered_lines(std::size_t total, std::size_t width) {
  std::string out;
  for (std::size_t n = 0; out.size() < total; ++n) {
    std::string line = "line " + std::to_string(n);
    line.resize(width - 1, 'x');
    out += line + "\n";
  }
  out.resize(total);
  return out;
}

TEST(LogTail, FileContentsToOutput) {
  test::TempDir dir;
  const fs::path log = dir.path() / "agent.log";
  const std::string mib_lines = numbered_lines(kTailWindowBytes, 64);           // 16384 whole lines
  const std::string big = numbered_lines(3 * kTailWindowBytes, 200);            // 1 MiB holds ~5242 lines
  const std::string big_tail = big.substr(0, big.size() - (big.size() % 200));  // whole lines only
  // 1 MiB is not "larger than 1 MiB": nothing is dropped, so the first line shows.
  std::string whole_mib = "first\n" + numbered_lines(kTailWindowBytes - 6, 8192);
  if (whole_mib.back() == '\n') whole_mib.back() = 'x';
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t lines;
    std::string out;  // printed text, or the failure message
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"fewer lines than asked", "a\nb\n", 50, "a\nb\n"},
      {"last lines", "a\nb\nc\nd", 2, "c\nd\n"},
      {"CRLF endings", "one\r\ntwo\r\n", 5, "one\ntwo\n"},
      {"a lone CR stays", "one\rtwo\n", 5, "one\rtwo\n"},
      {"invalid UTF-8 replaced", "bad \xff byte\n", 1, "bad \xef\xbf\xbd byte\n"},
      {"empty", "", 10, "Log file is empty: " + log.string() + "\n"},
      {"exactly 1 MiB keeps its first line", mib_lines, 10000, mib_lines.substr(mib_lines.size() - 10000 * 64)},
      {"exactly 1 MiB, all of it", whole_mib, 10000, whole_mib + "\n"},
      {"3 MiB, too many lines", big_tail, 10000,
       "Requested log tail exceeds 1 MiB; request fewer lines or inspect the file directly", false},
      {"3 MiB, five lines", big_tail, 5, big_tail.substr(big_tail.size() - 5 * 200)},
  };
  for (const auto& c : cases) {
    write_file(log, c.bytes);
    auto r = read_log_tail(log, c.lines);
    if (!c.ok) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.out) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().full();
    EXPECT_EQ(*r, c.out) << c.what;
  }
}

TEST(LogTail, RefusalsAndMissingFiles) {
  test::TempDir dir;
  const fs::path missing = dir.path() / "none.log";
  for (std::uint64_t lines : {std::uint64_t{0}, std::uint64_t{10001}})
    EXPECT_EQ(read_log_tail(missing, lines).error().message(), "Choose --lines between 1 and 10000");
  auto r = read_log_tail(missing, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cannot read log file; check the configured path or use logs --location system");
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace tl::commands
