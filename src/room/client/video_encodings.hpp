#pragma once
// Send encodings and announced layers of a video track: how many simulcast
// copies, their rids, bitrates, framerates and scale factors. Pure numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "livekit_models.pb.h"
#include "room/client/track.hpp"

namespace tl::room {

struct SendEncoding {
  bool active = true;
  std::optional<std::uint64_t> max_bitrate;
  std::optional<double> max_framerate;
  std::optional<double> scale_resolution_down_by;
  std::string rid;
  std::optional<std::string> scalability_mode;
  bool operator==(const SendEncoding&) const = default;
};

struct VideoLayerSpec {
  livekit::VideoQuality quality = livekit::HIGH;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate = 0;
  bool operator==(const VideoLayerSpec&) const = default;
};

// True when the size reads as 16:9 rather than 4:3 (ratios in 32-bit floats).
bool is_16_9(std::uint32_t width, std::uint32_t height);

std::vector<SendEncoding> compute_video_encodings(std::uint32_t width, std::uint32_t height,
                                                  const TrackPublishOptions& options);
std::vector<SendEncoding> encodings_from_presets(std::uint32_t width, std::uint32_t height,
                                                 const std::vector<VideoPreset>& presets, std::size_t count);
std::vector<VideoLayerSpec> video_layers_from_encodings(std::uint32_t width, std::uint32_t height,
                                                        const std::vector<SendEncoding>& encodings);
std::uint32_t spatial_layers_of_scalability_mode(std::string_view mode);

// What a video publish would announce: the size, layers and simulcast codec
// entry of the AddTrackRequest, with the encodings its sender would use.
struct VideoPublishPlan {
  std::uint32_t width = 0, height = 0;
  std::vector<SendEncoding> encodings;
  std::vector<VideoLayerSpec> layers;
  std::optional<std::string> simulcast_codec;  // codec name when one entry is added
};
VideoPublishPlan video_publish_plan(std::uint32_t width, std::uint32_t height, const TrackPublishOptions& options);

}  // namespace tl::room
