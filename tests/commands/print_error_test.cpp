#include "commands/print_error.hpp"

#include <gtest/gtest.h>

namespace tl::commands {
namespace {

TEST(UserErrorText, OutermostMessageOnly) {
  Failure f = Failure::context("Cannot determine working directory", std::string("No such file or directory"));
  EXPECT_EQ(user_error_text(f), "Error: Cannot determine working directory");
}

TEST(UserErrorText, ControlCharactersAreRemoved) {
  // Line breaks, escape sequences and the C1 range (U+0085, U+009B as UTF-8)
  // would let a message forge terminal output.
  Failure f(
      std::string("a\nb\r\tc\x1b[31md\x7f"
                  "e\xc2\x85"
                  "f\xc2\x9bg\xc2\xa0h"));
  EXPECT_EQ(user_error_text(f),
            "Error: abc[31mdef"
            "g\xc2\xa0h");
}

TEST(UserErrorText, CutAfterAThousandCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 1200; ++i) text += "\xc3\xa9";  // é, two bytes each
  std::string out = user_error_text(Failure(text));
  std::string expected = "Error: ";
  for (int i = 0; i < 1000; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(out, expected);
}

TEST(PrintError, StatusFollowsTheOutcome) {
  EXPECT_EQ(print_error(std::nullopt), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(print_error(Failure("Broken")), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Broken\n");
}

}  // namespace
}  // namespace tl::commands
