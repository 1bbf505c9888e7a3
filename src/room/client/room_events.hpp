#pragma once
// What a room reports to its subscribers, and the dispatcher that hands
// every event to every subscriber.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "livekit_models.pb.h"
#include "livekit_rtc.pb.h"
#include "platform/async/owner_check.hpp"
#include "platform/async/queue.hpp"
#include "platform/signal/data_track.hpp"
#include "room/client/incoming_streams.hpp"
#include "room/client/participant.hpp"
#include "room/client/track.hpp"
#include "room/engine/disconnect_reason.hpp"
#include "room/engine/events.hpp"

namespace tl::room {

enum class ConnectionState : std::uint8_t { Disconnected = 0, Connected = 1, Reconnecting = 2 };

// A snapshot of the room's description.
struct RoomInfo {
  std::optional<std::string> sid;
  std::string name;
  std::string metadata;
  std::int64_t creation_time_ms = 0;
  std::uint32_t empty_timeout = 0;
  std::uint32_t departure_timeout = 0;
  std::uint32_t max_participants = 0;
  std::uint32_t num_publishers = 0;
  std::uint32_t num_participants = 0;
  bool active_recording = false;
  std::uint64_t lossy_buffered_amount_low_threshold = 2097152;
  std::uint64_t reliable_buffered_amount_low_threshold = 2097152;
};

using StreamReader = std::shared_ptr<IncomingStream>;

namespace room_events {
struct ParticipantConnected {
  Participant participant;
};
struct ParticipantActive {
  Participant participant;
};
struct ParticipantDisconnected {
  Participant participant;
};
struct LocalTrackPublished {
  Participant participant;
  TrackPublication publication;
  std::optional<LocalTrack> track;
};
struct LocalTrackUnpublished {
  TrackPublication publication;
  Participant participant;
};
struct LocalTrackRepublished {
  LocalTrack track;
  std::string old_sid;
  TrackPublication publication;
  Participant participant;
};
// A restart could not publish the track again: it is not in the room until the
// next restart publishes it or its owner publishes it anew.
struct LocalTrackRepublishFailed {
  LocalTrack track;
  std::string old_sid;
  std::string error;
  Participant participant;
};
struct LocalTrackSubscribed {
  LocalTrack track;
};
struct TrackSubscribed {
  TrackPublication publication;
  Participant participant;
  std::optional<RemoteTrack> track;
};
struct TrackUnsubscribed {
  TrackPublication publication;
  Participant participant;
  std::optional<RemoteTrack> track;
};
struct TrackSubscriptionFailed {
  Participant participant;
  std::string track_sid;
  std::string error;
};
struct TrackPublished {
  TrackPublication publication;
  Participant participant;
};
struct TrackUnpublished {
  TrackPublication publication;
  Participant participant;
};
struct TrackMuted {
  Participant participant;
  TrackPublication publication;
};
struct TrackUnmuted {
  Participant participant;
  TrackPublication publication;
};
struct RoomMetadataChanged {
  std::string old_metadata;
  std::string metadata;
};
struct ParticipantMetadataChanged {
  Participant participant;
  std::string old_metadata;
  std::string metadata;
};
struct ParticipantNameChanged {
  Participant participant;
  std::string old_name;
  std::string name;
};
struct ParticipantAttributesChanged {
  Participant participant;
  std::map<std::string, std::string> changed;
};
struct ParticipantEncryptionStatusChanged {
  Participant participant;
  bool is_encrypted = false;
};
struct ParticipantPermissionChanged {
  Participant participant;
  std::optional<ParticipantPermission> permission;
};
struct ActiveSpeakersChanged {
  std::vector<Participant> speakers;
};
struct ConnectionQualityChanged {
  Participant participant;
  ConnectionQuality quality = ConnectionQuality::Excellent;
};
struct DataReceived {
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  std::optional<std::string> topic;
  engine::DataPacketKind kind = engine::DataPacketKind::Reliable;
  std::optional<Participant> participant;
};
struct TranscriptionReceived {
  std::optional<Participant> participant;
  std::optional<TrackPublication> publication;
  std::vector<engine::Proto<livekit::TranscriptionSegment>> segments;
};
struct SipDTMFReceived {
  std::uint32_t code = 0;
  std::optional<std::string> digit;
  std::optional<Participant> participant;
};
struct ChatMessageReceived {
  engine::Proto<livekit::ChatMessage> message;
  Participant participant;
};
struct ByteStreamOpened {
  StreamReader reader;
  std::string topic;
  std::string sender_identity;
};
struct TextStreamOpened {
  StreamReader reader;
  std::string topic;
  std::string sender_identity;
};
struct StreamHeaderReceived {
  engine::Proto<livekit::DataStream_Header> header;
  std::string sender_identity;
};
struct DataStreamOutputA {
  StreamReader item;
};
struct DataStreamOutputB {
  StreamReader item;
};
struct E2eeStateChanged {
  std::optional<Participant> participant;
  std::string participant_identity;
  int state = 0;
};
struct ConnectionStateChanged {
  ConnectionState state = ConnectionState::Disconnected;
};
struct Connected {
  std::vector<std::pair<Participant, std::vector<TrackPublication>>> participants_with_tracks;
};
struct Disconnected {
  engine::DisconnectReason reason = engine::DisconnectReason::UnknownReason;
};
struct Reconnecting {};
struct Reconnected {};
struct DataChannelBufferedAmountLowThresholdChanged {
  engine::DataPacketKind kind = engine::DataPacketKind::Reliable;
  std::uint64_t threshold = 0;
};
struct RoomUpdated {
  RoomInfo room;
};
struct Moved {
  RoomInfo room;
};
struct ParticipantsUpdated {
  std::vector<Participant> participants;
};
struct TokenRefreshed {
  std::string token;
};
struct DataTrackOutputA {
  signal::RemoteTrackPublished item;
};
struct DataTrackOutputB {
  signal::RemoteTrackUnpublished item;
};
}  // namespace room_events

using RoomEvent =
    std::variant<room_events::ParticipantConnected, room_events::ParticipantActive,
                 room_events::ParticipantDisconnected, room_events::LocalTrackPublished,
                 room_events::LocalTrackUnpublished, room_events::LocalTrackRepublished,
                 room_events::LocalTrackSubscribed, room_events::TrackSubscribed, room_events::TrackUnsubscribed,
                 room_events::TrackSubscriptionFailed, room_events::TrackPublished, room_events::TrackUnpublished,
                 room_events::TrackMuted, room_events::TrackUnmuted, room_events::RoomMetadataChanged,
                 room_events::ParticipantMetadataChanged, room_events::ParticipantNameChanged,
                 room_events::ParticipantAttributesChanged, room_events::ParticipantEncryptionStatusChanged,
                 room_events::ParticipantPermissionChanged, room_events::ActiveSpeakersChanged,
                 room_events::ConnectionQualityChanged, room_events::DataReceived, room_events::TranscriptionReceived,
                 room_events::SipDTMFReceived, room_events::ChatMessageReceived, room_events::ByteStreamOpened,
                 room_events::TextStreamOpened, room_events::StreamHeaderReceived, room_events::DataStreamOutputA,
                 room_events::DataStreamOutputB, room_events::E2eeStateChanged, room_events::ConnectionStateChanged,
                 room_events::Connected, room_events::Disconnected, room_events::Reconnecting, room_events::Reconnected,
                 room_events::DataChannelBufferedAmountLowThresholdChanged, room_events::RoomUpdated,
                 room_events::Moved, room_events::ParticipantsUpdated, room_events::TokenRefreshed,
                 room_events::DataTrackOutputA, room_events::DataTrackOutputB, room_events::LocalTrackRepublishFailed>;
static_assert(std::variant_size_v<RoomEvent> == 45);

// The variant's name, for logs and tests.
std::string_view event_name(const RoomEvent& event);

// Every subscriber gets every event, in order; a subscriber whose receiver
// is gone leaves at the next dispatch. Sending never waits.
//
// Threading: owned by the room's owner (bind_owner), where the events
// happen; the subscribers read their receivers on any thread. Unbound (the
// tests' own), it runs on the thread that made it.
class Dispatcher {
 public:
  // Makes `owner` (the room's strand) the dispatcher's owner; before it is
  // shared.
  void bind_owner(const boost::asio::any_io_executor& owner) { owner_.bind(owner); }
  async::Queue<RoomEvent>::Receiver register_subscriber();
  void dispatch(const RoomEvent& event);
  // Ends every subscriber's channel after what is already queued in it.
  void clear();
  std::size_t subscribers() const;

 private:
  async::OwnerCheck owner_;
  std::vector<async::Queue<RoomEvent>::Sender> senders_;
};

}  // namespace tl::room
