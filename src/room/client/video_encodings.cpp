#include "room/client/video_encodings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tl::room {

namespace {

constexpr VideoPreset preset(std::uint64_t bps, double fps, std::uint32_t w, std::uint32_t h) {
  return VideoPreset{VideoEncoding{bps, fps}, w, h};
}

const std::vector<VideoPreset> kPresets43 = {
    preset(80000, 15, 160, 120),   preset(100000, 15, 240, 180),    preset(150000, 15, 320, 240),
    preset(225000, 20, 480, 360),  preset(300000, 20, 640, 480),    preset(450000, 25, 720, 540),
    preset(1500000, 30, 960, 720), preset(2500000, 30, 1440, 1080), preset(3500000, 30, 1920, 1440)};
const std::vector<VideoPreset> kPresets169 = {
    preset(90000, 15, 160, 90),      preset(160000, 15, 320, 180),    preset(180000, 15, 384, 216),
    preset(450000, 20, 640, 360),    preset(800000, 25, 960, 540),    preset(1700000, 30, 1280, 720),
    preset(3000000, 30, 1920, 1080), preset(5000000, 30, 2560, 1440), preset(8000000, 30, 3840, 2160)};
const std::vector<VideoPreset> kScreenSharePresets = {preset(200000, 3, 640, 360), preset(400000, 5, 1280, 720),
                                                      preset(1000000, 15, 1280, 720), preset(1500000, 15, 1920, 1080),
                                                      preset(3000000, 30, 1920, 1080)};
const std::vector<VideoPreset> kSimulcast43 = {preset(100000, 15, 240, 180), preset(225000, 20, 480, 360)};
const std::vector<VideoPreset> kSimulcast169 = {preset(160000, 15, 320, 180), preset(450000, 20, 640, 360)};

constexpr std::array<std::string_view, 3> kRids = {"q", "h", "f"};

}  // namespace

bool is_16_9(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longer = std::max(width, height), shorter = std::min(width, height);
  if (shorter == 0) return false;
  const float ratio = static_cast<float>(longer) / static_cast<float>(shorter);
  return std::fabs(ratio - 1.7777778f) < std::fabs(ratio - 1.3333334f);
}

std::vector<SendEncoding> encodings_from_presets(std::uint32_t width, std::uint32_t height,
                                                 const std::vector<VideoPreset>& presets, std::size_t count) {
  std::vector<SendEncoding> out;
  const double shorter = std::min(width, height);
  for (std::size_t i = 0; i < std::min(count, presets.size()) && i < kRids.size(); ++i) {
    const auto& p = presets[i];
    const double preset_short = std::min(p.width, p.height);
    // A preset with a zero side cannot be scaled against: keep full size.
    const double scale = preset_short > 0 ? std::max(shorter / preset_short, 1.0) : 1.0;
    out.push_back(SendEncoding{true, p.encoding.max_bitrate, p.encoding.max_framerate, scale, std::string(kRids[i]),
                               std::nullopt});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<SendEncoding> compute_video_encodings(std::uint32_t width, std::uint32_t height,
                                                  const TrackPublishOptions& options) {
  const std::uint32_t longer = std::max(width, height);
  const bool wide = is_16_9(width, height);
  const bool screen = options.source == TrackSource::ScreenShare;
  VideoEncoding e;
  if (options.video_encoding) {
    e = *options.video_encoding;
  } else {
    const auto& table = screen ? kScreenSharePresets : (wide ? kPresets169 : kPresets43);
    auto row = std::find_if(table.begin(), table.end(), [&](const VideoPreset& p) { return p.width > longer; });
    e = (row == table.end() ? table.back() : *row).encoding;
    float factor = options.video_codec == VideoCodec::AV1   ? 0.7f
                   : options.video_codec == VideoCodec::VP9 ? 0.85f
                                                            : 1.0f;
    if (factor != 1.0f) e.max_bitrate = static_cast<std::uint64_t>(static_cast<float>(e.max_bitrate) * factor);
  }
  const VideoPreset original{e, width, height};
  if (options.scalability_mode) {
    auto out = encodings_from_presets(width, height, {original}, 1);
    out[0].scalability_mode = *options.scalability_mode;
    return out;
  }
  if (!options.simulcast) return encodings_from_presets(width, height, {original}, 1);
  std::vector<VideoPreset> layers;
  // An empty custom list has no layer to take: it counts as none.
  if (options.simulcast_layers && !options.simulcast_layers->empty()) {
    layers = *options.simulcast_layers;
  } else if (screen) {
    // At least 1: a framerate under 3 would otherwise divide by zero.
    const std::uint64_t divisor =
        std::max<std::uint64_t>(4 * static_cast<std::uint64_t>(std::floor(e.max_framerate / 3)), 1);
    layers.push_back(VideoPreset{VideoEncoding{std::max<std::uint64_t>(e.max_bitrate / divisor, 150000), 3.0},
                                 width / 2, height / 2});
  } else {
    layers = wide ? kSimulcast169 : kSimulcast43;
  }
  const std::size_t n = layers.size();
  if (n >= 2 && longer >= 960)
    return encodings_from_presets(width, height, {layers[n - 2], layers[n - 1], original}, 3);
  if (longer < 480) return encodings_from_presets(width, height, {original}, 1);
  return encodings_from_presets(width, height, {layers[n - 1], original}, 2);
}

std::uint32_t spatial_layers_of_scalability_mode(std::string_view mode) {
  if (!mode.starts_with("L")) return 1;
  std::uint64_t n = 0;
  std::size_t i = 1;
  for (; i < mode.size() && mode[i] >= '0' && mode[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint64_t>(mode[i] - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return 1;
  }
  if (i == 1 || n < 2) return 1;
  return static_cast<std::uint32_t>(n);
}

std::vector<VideoLayerSpec> video_layers_from_encodings(std::uint32_t width, std::uint32_t height,
                                                        const std::vector<SendEncoding>& encodings) {
  if (encodings.empty()) return {VideoLayerSpec{livekit::HIGH, width, height, 0}};
  if (encodings.size() == 1 && encodings[0].scalability_mode) {
    const std::uint32_t n = spatial_layers_of_scalability_mode(*encodings[0].scalability_mode);
    if (n >= 2) {
      std::vector<VideoLayerSpec> out;
      const auto bitrate = static_cast<std::uint32_t>(encodings[0].max_bitrate.value_or(0) / n);
      for (std::uint32_t i = 0; i < n; ++i) {
        const auto quality = i == n - 1 ? livekit::HIGH : i == n - 2 ? livekit::MEDIUM : livekit::LOW;
        const std::uint32_t shift = n - 1 - i;
        out.push_back(
            VideoLayerSpec{quality, shift < 32 ? width >> shift : 0, shift < 32 ? height >> shift : 0, bitrate});
      }
      return out;
    }
  }
  std::vector<VideoLayerSpec> out;
  for (const auto& e : encodings) {
    const auto quality = e.rid == "f"   ? livekit::HIGH
                         : e.rid == "h" ? livekit::MEDIUM
                         : e.rid == "q" ? livekit::LOW
                                        : livekit::HIGH;
    const double s = e.scale_resolution_down_by.value_or(1.0);
    out.push_back(VideoLayerSpec{quality, static_cast<std::uint32_t>(width / s), static_cast<std::uint32_t>(height / s),
                                 static_cast<std::uint32_t>(e.max_bitrate.value_or(0))});
  }
  return out;
}

VideoPublishPlan video_publish_plan(std::uint32_t width, std::uint32_t height, const TrackPublishOptions& options) {
  VideoPublishPlan plan{width, height, compute_video_encodings(width, height, options), {}, std::nullopt};
  plan.layers = video_layers_from_encodings(width, height, plan.encodings);
  const auto n = plan.encodings.size();
  const bool svc = n == 1 && plan.encodings[0].scalability_mode &&
                   spatial_layers_of_scalability_mode(*plan.encodings[0].scalability_mode) >= 2;
  if (svc || (n >= 2 && options.simulcast)) plan.simulcast_codec = std::string(codec_name(options.video_codec));
  return plan;
}

}  // namespace tl::room
