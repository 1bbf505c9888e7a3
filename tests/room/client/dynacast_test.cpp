#include <gtest/gtest.h>

#include "room/client/dynacast.hpp"

namespace {

using namespace tl::room;

livekit::SubscribedQuality quality(livekit::VideoQuality q, bool enabled) {
  livekit::SubscribedQuality out;
  out.set_quality(q);
  out.set_enabled(enabled);
  return out;
}

std::vector<livekit::SubscribedQuality> qualities(bool low, bool medium, bool high) {
  return {quality(livekit::LOW, low), quality(livekit::MEDIUM, medium), quality(livekit::HIGH, high)};
}

std::vector<DynacastEncoding> encodings(std::initializer_list<std::pair<const char*, bool>> e) {
  std::vector<DynacastEncoding> out;
  for (auto [rid, active] : e) out.push_back({rid, active});
  return out;
}

std::string actives(const std::vector<DynacastEncoding>& e) {
  std::string s;
  for (const auto& x : e) s += x.active ? '1' : '0';
  return s;
}

TEST(Dynacast, EachEncodingTakesTheFirstQualityOfItsLayer) {
  const struct {
    const char* what;
    std::vector<DynacastEncoding> before;
    std::vector<livekit::SubscribedQuality> qualities;
    std::string after;
    bool changed;
    std::string line;
  } cases[] = {
      {"low only", encodings({{"q", true}, {"h", true}, {"f", true}}), qualities(true, false, false), "100", true,
       "dynacast: layers changed -> [q(Low)=ON, h(Medium)=off, f(High)=off]"},
      {"the same again", encodings({{"q", true}, {"h", false}, {"f", false}}), qualities(true, false, false), "100",
       false, "dynacast: layers unchanged [q(Low)=ON, h(Medium)=off, f(High)=off]"},
      {"an empty rid is matched as q but described as High", encodings({{"", true}, {"h", true}}),
       qualities(false, true, true), "01", true, "dynacast: layers changed -> [(High)=off, h(Medium)=ON]"},
      {"rids x and hh are High", encodings({{"x", false}, {"hh", true}}), qualities(true, true, true), "11", true,
       "dynacast: layers changed -> [x(High)=ON, hh(High)=ON]"},
      {"a layer without a quality keeps its flag",
       encodings({{"q", true}, {"f", false}}),
       {quality(livekit::MEDIUM, false)},
       "10",
       false,
       "dynacast: layers unchanged [q(Low)=ON, f(High)=off]"},
      {"the first quality of a layer wins",
       encodings({{"q", true}}),
       {quality(livekit::LOW, false), quality(livekit::LOW, true)},
       "0",
       true,
       "dynacast: layers changed -> [q(Low)=off]"},
      {"no encodings", {}, qualities(true, true, true), "", false, "dynacast: layers unchanged []"},
  };
  for (const auto& c : cases) {
    auto r = apply_dynacast_qualities(c.before, c.qualities);
    EXPECT_EQ(actives(r.encodings), c.after) << c.what;
    EXPECT_EQ(r.changed, c.changed) << c.what;
    EXPECT_EQ(r.line(), c.line) << c.what;
    ASSERT_EQ(r.encodings.size(), c.before.size());
    for (std::size_t i = 0; i < c.before.size(); ++i) EXPECT_EQ(r.encodings[i].rid, c.before[i].rid) << c.what;
  }
}

TEST(Dynacast, TheQualityListIsThePublishedCodecsTheFirstCodecsOrTheLegacyOne) {
  livekit::SubscribedQualityUpdate legacy;
  legacy.set_track_sid("TR_v");
  for (auto q : qualities(true, false, true)) *legacy.add_subscribed_qualities() = q;

  livekit::SubscribedQualityUpdate by_codec = legacy;
  auto* vp8 = by_codec.add_subscribed_codecs();
  vp8->set_codec("VP8");
  *vp8->add_qualities() = quality(livekit::LOW, false);
  auto* av1 = by_codec.add_subscribed_codecs();
  av1->set_codec("av1");
  *av1->add_qualities() = quality(livekit::HIGH, true);
  *av1->add_qualities() = quality(livekit::OFF, false);

  const std::string codecs = "subscribed_codecs=VP8:[Low=false], av1:[High=true, Off=false]";
  const struct {
    const char* what;
    const livekit::SubscribedQualityUpdate& update;
    std::string codec;
    std::size_t count;
    livekit::VideoQuality first;
    std::vector<std::pair<tl::log::Level, std::string>> log;
  } cases[] = {
      {"legacy",
       legacy,
       "vp8",
       3,
       livekit::LOW,
       {{tl::log::Level::info, "dynacast: SFU quality update for TR_v (legacy): [Low=true, Medium=false, High=true]"}}},
      {"matching codec, any case",
       by_codec,
       "vp8",
       1,
       livekit::LOW,
       {{tl::log::Level::info, "dynacast: SFU quality update for TR_v: " + codecs + ", looking for codec 'vp8'"}}},
      {"second codec",
       by_codec,
       "av1",
       2,
       livekit::HIGH,
       {{tl::log::Level::info, "dynacast: SFU quality update for TR_v: " + codecs + ", looking for codec 'av1'"}}},
      {"no match falls back to the first",
       by_codec,
       "h264",
       1,
       livekit::LOW,
       {{tl::log::Level::info, "dynacast: SFU quality update for TR_v: " + codecs + ", looking for codec 'h264'"},
        {tl::log::Level::warn, "dynacast: codec 'h264' not found in subscribed_codecs, falling back to first"}}},
  };
  for (const auto& c : cases) {
    auto r = choose_dynacast_qualities(c.codec, c.update);
    ASSERT_EQ(r.qualities.size(), c.count) << c.what;
    EXPECT_EQ(r.qualities[0].quality(), c.first) << c.what;
    ASSERT_EQ(r.log.size(), c.log.size()) << c.what;
    for (std::size_t i = 0; i < c.log.size(); ++i) {
      EXPECT_EQ(r.log[i].level, c.log[i].first) << c.what;
      EXPECT_EQ(r.log[i].message, c.log[i].second) << c.what;
    }
  }
}

}  // namespace
