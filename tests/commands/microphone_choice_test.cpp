#include "commands/microphone_choice.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tl::commands::MicrophoneChoice;
using tl::commands::parse_microphone_choice;

const std::string kFromOne = "Setup incomplete: invalid microphone selection. Choose 1 through 3 and retry";
const std::string kFromZero = "Setup incomplete: invalid microphone selection. Choose 0 through 3 and retry";

struct Case {
  const char* line;
  bool allow_default;
  std::optional<MicrophoneChoice> choice;  // none: refused with the range text
};

TEST(MicrophoneChoice, NumbersPickDevicesAndZeroTheDefaultWhenOffered) {
  const Case cases[] = {
      {"1", false, MicrophoneChoice::device(0)},
      {"3", false, MicrophoneChoice::device(2)},
      {"+2", false, MicrophoneChoice::device(1)},
      {" 2 ", false, MicrophoneChoice::device(1)},
      {"\t2\r\n", true, MicrophoneChoice::device(1)},
      {"002", false, MicrophoneChoice::device(1)},
      {"0", true, MicrophoneChoice::default_device()},
      {"+0", true, MicrophoneChoice::default_device()},
      {"0", false, std::nullopt},
      {"4", false, std::nullopt},
      {"4", true, std::nullopt},
      {"2a", false, std::nullopt},
      {"-1", true, std::nullopt},
      {"", false, std::nullopt},
      {"   ", true, std::nullopt},
      {"+", false, std::nullopt},
      {"++2", false, std::nullopt},
      {"2 3", false, std::nullopt},
      {"1.0", false, std::nullopt},
      {"18446744073709551615", false, std::nullopt},
      {"18446744073709551616", true, std::nullopt},  // past 64 bits
      {"１", false, std::nullopt},                   // a full-width digit is not a digit
  };
  for (const auto& c : cases) {
    auto r = parse_microphone_choice(c.line, 3, c.allow_default);
    if (c.choice) {
      ASSERT_TRUE(r) << "'" << c.line << "': " << r.error().message();
      EXPECT_EQ(*r, *c.choice) << c.line;
    } else {
      ASSERT_FALSE(r) << "'" << c.line << "' was accepted";
      EXPECT_EQ(r.error().message(), c.allow_default ? kFromZero : kFromOne) << c.line;
    }
  }
}

TEST(MicrophoneChoice, NoDevicesIsRefusedWhateverTheInput) {
  for (const char* line : {"0", "1", ""}) {
    auto r = parse_microphone_choice(line, 0, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Setup incomplete: no microphones found. Connect a microphone and run audio-devices before retrying");
  }
}

}  // namespace
