#pragma once
// Which publication a subscribed media track belongs to. A LiveKit server
// names the stream of every track it forwards "<participant sid>|<track
// sid>"; with one peer connection the track sid comes from the server's
// mid-to-track table instead, since the layer's own track id is not the
// server's. A track that names no valid participant and track is dropped
// with the log line that says why.

#include <map>
#include <optional>
#include <string>

#include "base/expected.hpp"

namespace tl::room {

struct MediaTrackOrigin {
  // The layer's stream id of the track (its msid stream).
  std::string stream_id;
  // The WebRTC track's own id.
  std::string track_id;
  bool single_pc = false;
  // The transceiver's mid, when it has one.
  std::optional<std::string> mid;
  // The session's mid-to-track-id table (read with one peer connection).
  std::map<std::string, std::string> mid_track_ids;
};

struct MediaTrackIds {
  std::string participant_sid;
  std::string track_sid;
  bool operator==(const MediaTrackIds&) const = default;
};

std::optional<MediaTrackIds> resolve_media_track(const MediaTrackOrigin& origin);

}  // namespace tl::room
