#include "room/client/dynacast.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace tl::room {

std::string_view video_quality_name(livekit::VideoQuality q) {
  switch (q) {
    case livekit::LOW: return "Low";
    case livekit::MEDIUM: return "Medium";
    case livekit::HIGH: return "High";
    case livekit::OFF: return "Off";
    default: return "High";
  }
}

namespace {

livekit::VideoQuality layer_of(std::string_view rid) {
  if (rid == "q") return livekit::LOW;
  if (rid == "h") return livekit::MEDIUM;
  return livekit::HIGH;
}

template <class Qualities>
std::string describe(const Qualities& qualities) {
  std::vector<std::string> parts;
  for (const auto& q : qualities) parts.push_back(fmt::format("{}={}", video_quality_name(q.quality()), q.enabled()));
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

DynacastQualities choose_dynacast_qualities(std::string_view codec, const livekit::SubscribedQualityUpdate& update) {
  DynacastQualities out;
  const auto& sid = update.track_sid();
  if (update.subscribed_codecs().empty()) {
    out.qualities.assign(update.subscribed_qualities().begin(), update.subscribed_qualities().end());
    out.log.push_back({log::Level::info, fmt::format("dynacast: SFU quality update for {} (legacy): [{}]", sid,
                                                     describe(update.subscribed_qualities()))});
    return out;
  }
  std::vector<std::string> codecs;
  for (const auto& c : update.subscribed_codecs())
    codecs.push_back(fmt::format("{}:[{}]", c.codec(), describe(c.qualities())));
  out.log.push_back({log::Level::info, fmt::format("dynacast: SFU quality update for {}: subscribed_codecs={}, "
                                                   "looking for codec '{}'",
                                                   sid, fmt::join(codecs, ", "), codec)});
  const auto& all = update.subscribed_codecs();
  auto match = std::find_if(all.begin(), all.end(), [&](const auto& c) { return lower(c.codec()) == codec; });
  if (match == all.end()) {
    out.log.push_back(
        {log::Level::warn,
         fmt::format("dynacast: codec '{}' not found in subscribed_codecs, falling back to first", codec)});
    match = all.begin();
  }
  out.qualities.assign(match->qualities().begin(), match->qualities().end());
  return out;
}

DynacastLayers apply_dynacast_qualities(std::vector<DynacastEncoding> encodings,
                                        const std::vector<livekit::SubscribedQuality>& qualities) {
  DynacastLayers out;
  std::vector<std::string> parts;
  for (auto& e : encodings) {
    // Matched as "q" when the rid is empty, described by the rid as it is.
    auto layer = layer_of(e.rid.empty() ? "q" : e.rid);
    auto q = std::find_if(qualities.begin(), qualities.end(), [&](const auto& q) { return q.quality() == layer; });
    if (q != qualities.end() && q->enabled() != e.active) {
      e.active = q->enabled();
      out.changed = true;
    }
    parts.push_back(fmt::format("{}({})={}", e.rid, video_quality_name(layer_of(e.rid)), e.active ? "ON" : "off"));
  }
  out.layers = fmt::format("{}", fmt::join(parts, ", "));
  out.encodings = std::move(encodings);
  return out;
}

std::string DynacastLayers::line() const {
  return changed ? fmt::format("dynacast: layers changed -> [{}]", layers)
                 : fmt::format("dynacast: layers unchanged [{}]", layers);
}

}  // namespace tl::room
