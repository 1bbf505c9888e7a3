#pragma once
// What a running session reports to its engine (SessionEvent) and what the
// engine reports to the room client (EngineEvent).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/one_shot.hpp"
#include "platform/rtc/remote_track.hpp"
#include "platform/rtc/rtp_transceiver.hpp"
#include "room/engine/disconnect_reason.hpp"
#include "room/engine/protocol_refs.hpp"

namespace tl::engine {

// Reliability class of a data channel and of its packets.
enum class DataPacketKind : int { Lossy = 0, Reliable = 1 };
std::string_view name(DataPacketKind kind);

// One-shot reply without a value: the room client fires it once it has acted
// on a reconnection event; dropping it unfired also ends the engine's wait.
using Reply = async::OneShot<std::monostate>;
using ReplySender = Reply::Sender;
using ReplyReceiver = Reply::Receiver;

namespace events {

struct ParticipantUpdate {
  std::vector<Proto<livekit::ParticipantInfo>> updates;
};
struct ParticipantReconcile {
  std::set<std::string> seen_identities;
};
struct MediaTrack {
  std::shared_ptr<rtc::RemoteTrack> track;
  std::string stream;
  std::shared_ptr<rtc::RtpTransceiver> transceiver;
};
struct Data {
  std::optional<std::string> participant_sid;
  std::optional<std::string> participant_identity;
  std::vector<std::uint8_t> payload;
  std::optional<std::string> topic;
  DataPacketKind kind = DataPacketKind::Reliable;
  std::int32_t encryption_type = 0;
};
struct ChatMessage {
  std::string participant_identity;
  Proto<livekit::ChatMessage> message;
};
struct Transcription {
  std::string participant_identity;
  std::string track_sid;
  std::vector<Proto<livekit::TranscriptionSegment>> segments;
};
struct SipDTMF {
  std::string participant_identity;
  std::uint32_t code = 0;
  std::optional<std::string> digit;
};
struct RpcRequest {
  std::string caller_identity;
  std::string request_id;
  std::string method;
  std::string payload;
  std::chrono::milliseconds response_timeout{0};
  std::uint32_t version = 0;
};
struct RpcResponse {
  std::string request_id;
  std::optional<std::string> payload;
  Proto<livekit::RpcError> error;
};
struct RpcAck {
  std::string request_id;
};
struct SpeakersChanged {
  std::vector<Proto<livekit::SpeakerInfo>> speakers;
};
struct ConnectionQuality {
  std::vector<Proto<livekit::ConnectionQualityInfo>> updates;
};
struct RoomUpdate {
  Proto<livekit::Room> room;
};
struct RoomMoved {
  Proto<livekit::RoomMovedResponse> moved;
};
struct LocalTrackSubscribed {
  std::string track_sid;
};
struct Close {
  std::string source;
  DisconnectReason reason = DisconnectReason::UnknownReason;
  LeaveAction action = LeaveAction::Disconnect;
  bool retry_now = false;
};
struct DataStreamHeader {
  Proto<livekit::DataStream_Header> header;
  std::string participant_identity;
  std::int32_t encryption_type = 0;
};
struct DataStreamChunk {
  Proto<livekit::DataStream_Chunk> chunk;
  std::string participant_identity;
  std::int32_t encryption_type = 0;
};
struct DataStreamTrailer {
  Proto<livekit::DataStream_Trailer> trailer;
  std::string participant_identity;
  std::int32_t encryption_type = 0;
};
struct DataChannelBufferedAmountLowThresholdChanged {
  DataPacketKind kind = DataPacketKind::Reliable;
  std::uint64_t threshold = 0;
};
struct RefreshToken {
  std::string url;
  std::string token;
};
struct TrackMuted {
  std::string sid;
  bool muted = false;
};
struct SubscribedQualityUpdate {
  Proto<livekit::SubscribedQualityUpdate> update;
};
struct LocalDataTrackInput {
  signal::LocalDataTrackInput item;
};
struct RemoteDataTrackInput {
  signal::RemoteDataTrackInput item;
};
struct Resuming {
  ReplySender tx;
};
struct Resumed {
  ReplySender tx;
};
struct SignalResumed {
  Proto<livekit::ReconnectResponse> reconnect_response;
  ReplySender tx;
};
struct Restarting {
  ReplySender tx;
};
struct Restarted {
  ReplySender tx;
};
struct SignalRestarted {
  Proto<livekit::JoinResponse> join_response;
  ReplySender tx;
};
struct Disconnected {
  DisconnectReason reason = DisconnectReason::UnknownReason;
};

}  // namespace events

using SessionEvent =
    std::variant<events::ParticipantUpdate, events::Data, events::ChatMessage, events::Transcription, events::SipDTMF,
                 events::RpcRequest, events::RpcResponse, events::RpcAck, events::MediaTrack, events::SpeakersChanged,
                 events::ConnectionQuality, events::RoomUpdate, events::RoomMoved, events::LocalTrackSubscribed,
                 events::Close, events::DataStreamHeader, events::DataStreamChunk, events::DataStreamTrailer,
                 events::DataChannelBufferedAmountLowThresholdChanged, events::RefreshToken, events::TrackMuted,
                 events::SubscribedQualityUpdate, events::LocalDataTrackInput, events::RemoteDataTrackInput>;

using EngineEvent =
    std::variant<events::ParticipantUpdate, events::ParticipantReconcile, events::MediaTrack, events::Data,
                 events::ChatMessage, events::Transcription, events::SipDTMF, events::RpcRequest, events::RpcResponse,
                 events::RpcAck, events::SpeakersChanged, events::ConnectionQuality, events::RoomUpdate,
                 events::RoomMoved, events::Resuming, events::Resumed, events::SignalResumed, events::Restarting,
                 events::Restarted, events::SignalRestarted, events::Disconnected, events::LocalTrackSubscribed,
                 events::DataStreamHeader, events::DataStreamChunk, events::DataStreamTrailer,
                 events::DataChannelBufferedAmountLowThresholdChanged, events::RefreshToken, events::TrackMuted,
                 events::SubscribedQualityUpdate, events::LocalDataTrackInput, events::RemoteDataTrackInput>;

// The engine event a session event becomes, moved unchanged; none for Close,
// which the engine handles itself.
std::optional<EngineEvent> to_engine_event(SessionEvent&& event);

// About what the event holds in memory: its own size and that of the
// server's records (as protobuf counts their memory) and payloads it
// carries. The same event weighs the same
// each time.
std::size_t held_bytes(const SessionEvent& event);

// Variant name, then the fields in order as "name: value" pairs in braces; the
// two data-track inputs print their item in parentheses. Tokens never appear.
std::string debug_text(const SessionEvent& event);
// The same rendering for the events the engine hands the room client.
std::string engine_event_debug_text(const EngineEvent& event);

}  // namespace tl::engine
