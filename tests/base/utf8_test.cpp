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

}  // namespace
}  // namespace tl::utf8
