#include <gtest/gtest.h>

#include "room/client/video_encodings.hpp"

namespace tl::room {
namespace {

struct Enc {
  std::string rid;
  std::uint64_t bitrate;
  double fps;
  double scale;
};

std::vector<Enc> simple(const std::vector<SendEncoding>& in) {
  std::vector<Enc> out;
  for (const auto& e : in)
    out.push_back(
        {e.rid, e.max_bitrate.value_or(0), e.max_framerate.value_or(0), e.scale_resolution_down_by.value_or(0)});
  return out;
}

void expect_encodings(const std::vector<SendEncoding>& got, const std::vector<Enc>& want) {
  auto g = simple(got);
  ASSERT_EQ(g.size(), want.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g[i].rid, want[i].rid);
    EXPECT_EQ(g[i].bitrate, want[i].bitrate);
    EXPECT_DOUBLE_EQ(g[i].fps, want[i].fps);
    EXPECT_DOUBLE_EQ(g[i].scale, want[i].scale);
  }
}

TrackPublishOptions with(auto change) {
  TrackPublishOptions o;
  change(o);
  return o;
}

TEST(VideoEncodings, WorkedExamples) {
  const struct {
    const char* what;
    std::uint32_t w, h;
    TrackPublishOptions options;
    std::vector<Enc> encodings;
  } cases[] = {
      {"720p defaults", 1280, 720, {}, {{"f", 3000000, 30, 1.0}, {"h", 450000, 20, 2.0}, {"q", 160000, 15, 4.0}}},
      {"portrait 720p", 720, 1280, {}, {{"f", 3000000, 30, 1.0}, {"h", 450000, 20, 2.0}, {"q", 160000, 15, 4.0}}},
      {"640x480", 640, 480, {}, {{"h", 450000, 25, 1.0}, {"q", 225000, 20, 480.0 / 360.0}}},
      {"320x240", 320, 240, {}, {{"q", 225000, 20, 1.0}}},
      {"av1",
       1280,
       720,
       with([](auto& o) { o.video_codec = VideoCodec::AV1; }),
       {{"f", 2100000, 30, 1.0}, {"h", 450000, 20, 2.0}, {"q", 160000, 15, 4.0}}},
      {"vp9",
       1280,
       720,
       with([](auto& o) { o.video_codec = VideoCodec::VP9; }),
       {{"f", 2550000, 30, 1.0}, {"h", 450000, 20, 2.0}, {"q", 160000, 15, 4.0}}},
      {"screen share",
       1920,
       1080,
       with([](auto& o) { o.source = TrackSource::ScreenShare; }),
       {{"h", 3000000, 30, 1.0}, {"q", 150000, 3, 2.0}}},
      {"simulcast off", 1280, 720, with([](auto& o) { o.simulcast = false; }), {{"q", 3000000, 30, 1.0}}},
      // Mended inputs: a screen share under 3 fps divides by 1, an empty
      // custom layer list counts as none, a zero preset side scales by 1.
      {"screen share at 2 fps",
       1280,
       720,
       with([](auto& o) {
         o.source = TrackSource::ScreenShare;
         o.video_encoding = VideoEncoding{1000000, 2};
       }),
       {{"h", 1000000, 2, 1.0}, {"q", 1000000, 3, 2.0}}},
      {"empty custom layers",
       1280,
       720,
       with([](auto& o) { o.simulcast_layers = std::vector<VideoPreset>{}; }),
       {{"f", 3000000, 30, 1.0}, {"h", 450000, 20, 2.0}, {"q", 160000, 15, 4.0}}},
      {"custom layer with a zero side",
       640,
       360,
       with([](auto& o) {
         o.simulcast_layers = std::vector<VideoPreset>{{VideoEncoding{100000, 10}, 0, 0}};
       }),
       {{"h", 800000, 25, 1.0}, {"q", 100000, 10, 1.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_encodings(compute_video_encodings(c.w, c.h, c.options), c.encodings);
  }
}

TEST(VideoEncodings, LayersFollowTheEncodings) {
  auto layers = video_layers_from_encodings(1280, 720, compute_video_encodings(1280, 720, {}));
  EXPECT_EQ(layers, (std::vector<VideoLayerSpec>{{livekit::HIGH, 1280, 720, 3000000},
                                                 {livekit::MEDIUM, 640, 360, 450000},
                                                 {livekit::LOW, 320, 180, 160000}}));
  EXPECT_EQ(video_layers_from_encodings(320, 240, compute_video_encodings(320, 240, {})),
            (std::vector<VideoLayerSpec>{{livekit::LOW, 320, 240, 225000}}));
  EXPECT_EQ(video_layers_from_encodings(640, 360, {}), (std::vector<VideoLayerSpec>{{livekit::HIGH, 640, 360, 0}}));

  auto svc = compute_video_encodings(1280, 720, with([](auto& o) { o.scalability_mode = "L3T3"; }));
  ASSERT_EQ(svc.size(), 1u);
  EXPECT_EQ(svc[0].rid, "q");
  EXPECT_EQ(svc[0].scalability_mode, "L3T3");
  EXPECT_EQ(video_layers_from_encodings(1280, 720, svc),
            (std::vector<VideoLayerSpec>{{livekit::LOW, 320, 180, 1000000},
                                         {livekit::MEDIUM, 640, 360, 1000000},
                                         {livekit::HIGH, 1280, 720, 1000000}}));
}

TEST(VideoEncodings, SpatialLayersOfAMode) {
  const struct {
    const char* mode;
    std::uint32_t layers;
  } cases[] = {{"L3T3", 3}, {"L1T3", 1}, {"S2T1", 1}, {"L", 1}, {"L0T1", 1}, {"L2", 2}, {"L99999999999T1", 1}, {"", 1}};
  for (auto c : cases) EXPECT_EQ(spatial_layers_of_scalability_mode(c.mode), c.layers) << c.mode;
}

TEST(VideoEncodings, AspectChoiceInSinglePrecision) {
  const struct {
    std::uint32_t w, h;
    bool wide;
  } cases[] = {{1280, 720, true}, {640, 480, false},   {720, 1280, true}, {100, 100, false},
               {0, 720, false},   {1555, 1000, false}, {1556, 1000, true}};
  for (auto c : cases) EXPECT_EQ(is_16_9(c.w, c.h), c.wide) << c.w << "x" << c.h;
}

TEST(VideoEncodings, PlanAddsOneSimulcastCodecWhenLayered) {
  EXPECT_EQ(video_publish_plan(1280, 720, {}).simulcast_codec, "vp8");
  EXPECT_EQ(video_publish_plan(1280, 720, with([](auto& o) { o.simulcast = false; })).simulcast_codec, std::nullopt);
  EXPECT_EQ(video_publish_plan(1280, 720, with([](auto& o) {
                                 o.scalability_mode = "L2T1";
                                 o.video_codec = VideoCodec::VP9;
                               }))
                .simulcast_codec,
            "vp9");
  auto single = video_publish_plan(1280, 720, with([](auto& o) { o.simulcast = false; }));
  EXPECT_EQ(single.layers.size(), 1u);
}

}  // namespace
}  // namespace tl::room
