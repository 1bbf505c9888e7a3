#pragma once
// The server's dynacast requests turned into simulcast layer switches, as
// values: which quality list applies, and which encodings end up active.
// The room looks up the publication and its sender; these functions decide
// and describe. The WebRTC layer has no video sender today, so only the
// room's "not a local video track" exit is reached in practice.

#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "livekit_rtc.pb.h"

namespace tl::room {

// "Low", "Medium", "High" or "Off".
std::string_view video_quality_name(livekit::VideoQuality quality);

// One encoding of a sender, as dynacast sees it.
struct DynacastEncoding {
  std::string rid;
  bool active = true;
};

struct DynacastLine {
  log::Level level;
  std::string message;
};

struct DynacastQualities {
  std::vector<livekit::SubscribedQuality> qualities;
  std::vector<DynacastLine> log;  // target livekit::room
};

// The quality list of an update: the codec of the publication's publish
// options (`codec`, lower-case) among subscribed_codecs, the first codec when
// none matches, or subscribed_qualities when no codec is listed.
DynacastQualities choose_dynacast_qualities(std::string_view codec, const livekit::SubscribedQualityUpdate& update);

struct DynacastLayers {
  std::vector<DynacastEncoding> encodings;
  bool changed = false;
  // "q(Low)=ON, h(Medium)=off, ..."
  std::string layers;
  // "dynacast: layers changed -> [...]" or "dynacast: layers unchanged [...]";
  // the changed line is logged only once the sender took the parameters.
  std::string line() const;
};

// Each encoding takes the enabled flag of the first quality of its layer
// (rid "q" Low, "h" Medium, "f" High, any other High; an empty rid counts as
// "q" here, but is described as High).
DynacastLayers apply_dynacast_qualities(std::vector<DynacastEncoding> encodings,
                                        const std::vector<livekit::SubscribedQuality>& qualities);

}  // namespace tl::room
