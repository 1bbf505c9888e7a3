#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace tl::utf8 {
namespace {

TEST(Utf8, SequenceLengths) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},          // é
      {"\xE2\x82\xAC", 3},      // €
      {"\xF0\x9F\x8E\xA4", 4},  // 🎤
      {"\xC0\xAF", 0},          // overlong "/"
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xE2\x82", 0},          // cut short
      {"\x80", 0},              // stray continuation byte
      {"\xFF", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sequence_length(c.bytes, 0), c.length) << testing::PrintToString(c.bytes);
}

TEST(Utf8, AppendRoundTripsEveryPlane) {
  for (char32_t cp : {U'\x41', U'\xE9', U'\x20AC', U'\x1F3A4', U'\x10FFFF'}) {
    std::string out;
    append(out, cp);
    char32_t back = 0;
    EXPECT_EQ(sequence_length(out, 0, &back), out.size());
    EXPECT_EQ(back, cp);
  }
  EXPECT_TRUE(valid("plain \xC3\xA9 text"));
  EXPECT_FALSE(valid("bad \xC3 byte"));
}

TEST(Utf8, PrintableLeavesOutControlCharacters) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"Main Hall", "Main Hall"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xF0\x9F\x8E\xA4"},  // non-ASCII text stays
      {"a\nb\r\tc", "abc"},                                              // line breaks and tabs
      {"\x1b[2J\x1b[Hname", "[2J[Hname"},                                // ESC: the sequence is harmless
      {"\x1b]0;title\x07", "]0;title"},                                  // a window title, BEL-terminated
      {"del\x7f", "del"},
      {"c1\xC2\x85\xC2\x9B"
       "1m",
       "c11m"},                                          // NEL and CSI as UTF-8
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},                  // U+00A0 is no control
      {"bad\xC3 \x9B", "bad\xEF\xBF\xBD \xEF\xBF\xBD"},  // stray bytes read as U+FFFD
      {std::string_view("nul\0end", 7), "nulend"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << testing::PrintToString(c.in);
  EXPECT_EQ(printable("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");  // a limit counts characters
}

}  // namespace
}  // namespace tl::utf8
