#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tl::ascii {
namespace {

TEST(AsciiSplit, PiecesJoinBackToTheText) {
  struct Case {
    std::string text, separator;
    std::vector<std::string_view> pieces;
  };
  const std::vector<Case> cases = {
      {"", "\n", {""}},
      {"v=0", "\n", {"v=0"}},
      {"v=0\no=-\n", "\n", {"v=0", "o=-", ""}},
      {"v=0\r\no=-\r\n", "\r\n", {"v=0", "o=-", ""}},
      {"a\n\nb", "\n", {"a", "", "b"}},
      // A lone \n inside CRLF text stays part of its line.
      {"a\nb\r\nc", "\r\n", {"a\nb", "c"}},
      // No separator to look for: the whole text is one piece.
      {"a\nb", "", {"a\nb"}},
  };
  for (const auto& c : cases) {
    auto pieces = split(c.text, c.separator);
    EXPECT_EQ(pieces, c.pieces) << c.text;
    if (c.separator.empty()) continue;
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) joined += (i ? c.separator : "") + std::string(pieces[i]);
    EXPECT_EQ(joined, c.text);
  }
}

TEST(AsciiLineEnding, CrlfAnywhereWins) {
  EXPECT_EQ(line_ending("a\nb\r\nc"), "\r\n");
  EXPECT_EQ(line_ending("a\nb\n"), "\n");
  EXPECT_EQ(line_ending(""), "\n");
}

}  // namespace
}  // namespace tl::ascii
