#include <gtest/gtest.h>

#include "platform/rtc/audio_source.hpp"
#include "platform/rtc/peer_connection_factory.hpp"

namespace {

using tl::rtc::AudioFrame;
using tl::rtc::AudioSource;

struct FrameCase {
  const char* what;
  std::uint32_t rate, channels, per_channel;
  bool ok;
};

TEST(AudioSource, AcceptsWholeTensOfMillisecondsInItsOwnFormatOnly) {
  auto source = AudioSource::create(48000, 2);
  std::vector<std::int16_t> buf(48000 * 2);
  const FrameCase cases[] = {
      {"10 ms", 48000, 2, 480, true},       {"20 ms", 48000, 2, 960, true},
      {"30 ms", 48000, 2, 1440, true},      {"5 ms", 48000, 2, 240, false},
      {"15 ms", 48000, 2, 720, false},      {"empty", 48000, 2, 0, false},
      {"other rate", 44100, 2, 441, false}, {"other channel count", 48000, 1, 480, false},
  };
  for (const auto& c : cases) {
    AudioFrame f{{buf.data(), std::size_t(c.per_channel) * c.channels}, c.rate, c.channels, c.per_channel};
    EXPECT_EQ(source->capture_frame(f).has_value(), c.ok) << c.what;
  }
  // A frame that claims more samples than it carries.
  AudioFrame short_frame{{buf.data(), 100}, 48000, 2, 480};
  EXPECT_FALSE(source->capture_frame(short_frame));
}

TEST(AudioSource, RandomUuidsAreVersion4) {
  auto a = tl::rtc::create_random_uuid(), b = tl::rtc::create_random_uuid();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

}  // namespace
