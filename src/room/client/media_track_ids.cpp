#include "room/client/media_track_ids.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "room/client/sid.hpp"

namespace tl::room {

std::optional<MediaTrackIds> resolve_media_track(const MediaTrackOrigin& origin) {
  const std::string& stream = origin.stream_id;
  const auto bar = stream.find('|');
  if (bar == std::string::npos || stream.find('|', bar + 1) != std::string::npos) {
    log::debug(log::target::room, "received track with an invalid track_id: {}", stream);
    return std::nullopt;
  }
  std::string participant_sid = stream.substr(0, bar);
  std::string stream_id = stream.substr(bar + 1);

  std::string track_id = origin.track_id;
  if (origin.single_pc) {
    if (origin.mid) {
      if (auto it = origin.mid_track_ids.find(*origin.mid); it != origin.mid_track_ids.end()) {
        track_id = it->second;
        log::debug(log::target::room, "resolved track_id from mid: mid={}, track_id={}", *origin.mid, track_id);
      } else {
        log::warn(log::target::room, "could not resolve track_id for mid={}, using track.id()={}", *origin.mid,
                  track_id);
      }
    }
  } else if (stream_id.size() >= 2 && stream_id.starts_with("TR")) {
    track_id = stream_id;
  }
  if (track_id.size() < 2 || !track_id.starts_with("TR"))
    log::warn(log::target::room, "track_id does not start with TR after resolution: track_id={}, stream_id={}",
              track_id, stream_id);

  if (!sid::is_participant(participant_sid)) {
    log::error(log::target::room, "dropping remote track from an invalid participant sid: {}, stream_id={}",
               participant_sid, stream_id);
    return std::nullopt;
  }
  if (!sid::is_track(track_id)) {
    log::error(log::target::room, "dropping remote track due to invalid TrackSid: track_id={}, stream_id={}, err={}",
               track_id, stream_id, track_id);
    return std::nullopt;
  }
  return MediaTrackIds{std::move(participant_sid), std::move(track_id)};
}

}  // namespace tl::room
