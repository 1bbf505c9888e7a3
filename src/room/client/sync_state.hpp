#pragma once
// The SyncState a resumed session sends: what the client still holds, so
// the server can pick the session up where it was. The room gathers the
// values (descriptions, publications, channels, receive states, data
// tracks); this builds the request, or names the description whose absence
// means there is nothing to sync yet.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "livekit_models.pb.h"
#include "livekit_rtc.pb.h"
#include "platform/rtc/types.hpp"

namespace tl::engine {
class RtcSession;
}

namespace tl::room {

struct SyncStateInputs {
  bool auto_subscribe = true;
  bool single_pc = false;
  bool has_subscriber = false;
  // Current descriptions of the publisher and subscriber connections.
  std::optional<rtc::SessionDescription> publisher_local;
  std::optional<rtc::SessionDescription> publisher_remote;
  std::optional<rtc::SessionDescription> subscriber_local;
  std::optional<rtc::SessionDescription> subscriber_remote;

  // Every remote publication with its subscribe wish.
  struct RemotePublication {
    std::string sid;
    bool wanted = true;
  };
  std::vector<RemotePublication> remote_publications;
  // Every local publication that holds a track: the track's WebRTC id and
  // the publication's track info.
  struct LocalPublication {
    std::string cid;
    livekit::TrackInfo info;
  };
  std::vector<LocalPublication> local_publications;

  struct Channel {
    std::string label;
    std::uint32_t id = 0;  // SCTP stream id
  };
  // The publisher's channels count only once the session negotiated it.
  bool publisher_negotiated = false;
  std::optional<Channel> publisher_lossy, publisher_reliable;
  std::optional<Channel> subscriber_lossy, subscriber_reliable;

  // Last reliable sequence per sender, still valid.
  std::vector<livekit::DataChannelReceiveState> receive_states;
  // Data tracks the local data-track manager holds as published.
  std::vector<livekit::DataTrackInfo> data_tracks;
};

// The request, or the warning that skips it: "skipping sendSyncState, no
// publisher offer" (one peer connection), "... no subscriber", "... no
// subscriber answer", "... no subscriber offer" (two).
std::expected<livekit::SyncState, std::string> build_sync_state(const SyncStateInputs& in);

// What a live session holds: its mode, descriptions, data channels and the
// reliable receive states still valid now (expired ones are pruned on the
// way). The room adds its option, its publications and the data tracks.
SyncStateInputs session_sync_inputs(engine::RtcSession& session);

}  // namespace tl::room
