#pragma once
// Data-track items exchanged between the room engine and the data-track
// managers, and their conversion from and to signalling messages. The agent
// publishes no data tracks; these carry what the server sends and what a
// publisher would send, nothing more.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "livekit_rtc.pb.h"

namespace tl::signal {

// ---- local manager (our publications) ----

// Why the server refused a publication.
struct PublishFailure {
  enum class Kind { not_allowed, invalid_name, duplicate_name, other };
  Kind kind = Kind::other;
  // For `other`: "SFU rejected: " + the server's message.
  std::string message;
};

// Outcome of a publish request, by publication handle.
struct PublishResult {
  std::uint16_t handle = 0;
  std::variant<livekit::DataTrackInfo, PublishFailure> result;
};

// The server unpublished one of our tracks (answer or server-initiated).
struct UnpublishNotice {
  livekit::DataTrackInfo info;
};

struct StopInput {};

// The engine replaced its session with a new one (a full restart): the
// server knows nothing of what the old session published or subscribed to.
struct RestartInput {};

using LocalDataTrackInput = std::variant<PublishResult, UnpublishNotice, StopInput, RestartInput>;

struct PublishRequest {
  std::uint16_t handle = 0;
  std::string name;
  livekit::Encryption::Type encryption = livekit::Encryption::NONE;
  std::optional<livekit::DataTrackFrameEncoding> frame_encoding;
  std::optional<livekit::DataTrackSchemaId> schema;
};

struct UnpublishRequest {
  std::uint16_t handle = 0;
};

// One frame: packets in sending order, each an immutable shared buffer.
struct DataTrackFrame {
  std::vector<std::shared_ptr<const std::string>> packets;
};

using LocalDataTrackOutput = std::variant<PublishRequest, UnpublishRequest, DataTrackFrame>;

// ---- remote manager (other participants' publications) ----

// A participant's data-track publications, whole; an empty list: it has
// none (left, or unpublished all).
struct IdentityPublications {
  std::string identity;
  std::vector<livekit::DataTrackInfo> tracks;
};

// Publications by participant identity, in the order the server listed
// them. An identity may come more than once (a participant that published
// and left while the update waited unread): each is applied in turn.
struct PublicationsUpdate {
  std::vector<IdentityPublications> publications;
};

struct SubscriberHandle {
  std::string publisher_identity;
  std::string publisher_sid;
  std::string track_sid;
};

// Which subscriber handle in incoming packets means which track.
struct SubscriberHandles {
  std::map<std::uint16_t, SubscriberHandle> handles;
};

// A packet that arrived on a "_data_track" channel, as received.
struct ReceivedPacket {
  std::shared_ptr<const std::string> bytes;
};

using RemoteDataTrackInput =
    std::variant<PublicationsUpdate, SubscriberHandles, StopInput, ReceivedPacket, RestartInput>;

struct SubscriptionChange {
  std::string track_sid;
  bool subscribe = false;
};

// The two notices the room turns into room events.
struct RemoteTrackPublished {
  std::string participant_identity;
  livekit::DataTrackInfo info;
};
struct RemoteTrackUnpublished {
  std::string participant_identity;
  std::string track_sid;
};

using RemoteDataTrackOutput = std::variant<SubscriptionChange, RemoteTrackPublished, RemoteTrackUnpublished>;

// ---- conversions ----

// Every other participant of the join, each with its publications.
tl::Result<RemoteDataTrackInput> remote_input_from_join(const livekit::JoinResponse& join);
// Updated participants other than the local one; nothing when none remains.
// Disconnected participants are listed with no publications.
tl::Result<std::optional<RemoteDataTrackInput>> remote_input_from_update(const livekit::ParticipantUpdate& update,
                                                                         std::string_view local_identity);
tl::Result<RemoteDataTrackInput> remote_input_from(const livekit::DataTrackSubscriberHandles& handles);
// Handles outside 1..65535 are refused with "invalid data track handle: N".
tl::Result<LocalDataTrackInput> local_input_from(const livekit::PublishDataTrackResponse& response);
tl::Result<LocalDataTrackInput> local_input_from(const livekit::UnpublishDataTrackResponse& response);
// The server's refusal of one of our publications, when the response is one.
std::optional<LocalDataTrackInput> publish_refusal(const livekit::RequestResponse& response);

livekit::SignalRequest to_signal_request(const PublishRequest& request);
livekit::SignalRequest to_signal_request(const UnpublishRequest& request);
livekit::SignalRequest to_signal_request(const SubscriptionChange& change);

}  // namespace tl::signal
