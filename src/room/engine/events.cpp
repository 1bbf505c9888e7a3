#include "room/engine/events.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/overloaded.hpp"
#include "platform/signal/signal_render.hpp"

namespace tl::engine {

std::string_view name(DataPacketKind kind) { return kind == DataPacketKind::Lossy ? "Lossy" : "Reliable"; }

std::optional<EngineEvent> to_engine_event(SessionEvent&& event) {
  return std::visit(Overloaded{
                        [](events::Close&&) -> std::optional<EngineEvent> { return std::nullopt; },
                        [](auto&& e) -> std::optional<EngineEvent> { return EngineEvent(std::move(e)); },
                    },
                    std::move(event));
}

namespace {

std::string q(const std::string& s) { return fmt::format("\"{}\"", s); }
std::string q(const std::optional<std::string>& s) { return s ? "Some(" + q(*s) + ")" : "None"; }
// Protocol records through the signalling layer's renderer, which redacts secrets.
template <class T>
std::string record(const std::shared_ptr<T>& p) {
  return p ? signal::render(*p) : "None";
}
template <class T>
std::string records(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + record(v[i]);
  return out + "]";
}
std::string item(const signal::LocalDataTrackInput& v) {
  struct {
    std::string operator()(const signal::PublishResult& r) const {
      return fmt::format("PublishResult {{ handle: {} }}", r.handle);
    }
    std::string operator()(const signal::UnpublishNotice& n) const {
      return "UnpublishNotice { info: " + signal::render(n.info) + " }";
    }
    std::string operator()(const signal::StopInput&) const { return "Stop"; }
    std::string operator()(const signal::RestartInput&) const { return "Restart"; }
  } visit;
  return std::visit(visit, v);
}
std::string item(const signal::RemoteDataTrackInput& v) {
  struct {
    std::string operator()(const signal::PublicationsUpdate&) const { return "PublicationsUpdate"; }
    std::string operator()(const signal::SubscriberHandles&) const { return "SubscriberHandles"; }
    std::string operator()(const signal::StopInput&) const { return "Stop"; }
    std::string operator()(const signal::ReceivedPacket& p) const {
      return fmt::format("ReceivedPacket {{ bytes: {} }}", p.bytes ? p.bytes->size() : 0);
    }
    std::string operator()(const signal::RestartInput&) const { return "Restart"; }
  } visit;
  return std::visit(visit, v);
}

struct Printer {
  std::string operator()(const events::ParticipantUpdate& e) const {
    return fmt::format("ParticipantUpdate {{ updates: {} }}", records(e.updates));
  }
  std::string operator()(const events::Data& e) const {
    return fmt::format(
        "Data {{ participant_sid: {}, participant_identity: {}, payload: [{} byte(s)], topic: {}, kind: {}, "
        "encryption_type: {} }}",
        q(e.participant_sid), q(e.participant_identity), e.payload.size(), q(e.topic), name(e.kind), e.encryption_type);
  }
  std::string operator()(const events::ChatMessage& e) const {
    return fmt::format("ChatMessage {{ participant_identity: {}, message: {} }}", q(e.participant_identity),
                       record(e.message));
  }
  std::string operator()(const events::Transcription& e) const {
    return fmt::format("Transcription {{ participant_identity: {}, track_sid: {}, segments: {} }}",
                       q(e.participant_identity), q(e.track_sid), records(e.segments));
  }
  std::string operator()(const events::SipDTMF& e) const {
    return fmt::format("SipDTMF {{ participant_identity: {}, code: {}, digit: {} }}", q(e.participant_identity), e.code,
                       q(e.digit));
  }
  std::string operator()(const events::RpcRequest& e) const {
    return fmt::format(
        "RpcRequest {{ caller_identity: {}, request_id: {}, method: {}, payload: {}, response_timeout: {}ms, "
        "version: {} }}",
        q(e.caller_identity), q(e.request_id), q(e.method), q(e.payload), e.response_timeout.count(), e.version);
  }
  std::string operator()(const events::RpcResponse& e) const {
    return fmt::format("RpcResponse {{ request_id: {}, payload: {}, error: {} }}", q(e.request_id), q(e.payload),
                       record(e.error));
  }
  std::string operator()(const events::RpcAck& e) const {
    return fmt::format("RpcAck {{ request_id: {} }}", q(e.request_id));
  }
  std::string operator()(const events::MediaTrack& e) const {
    return fmt::format("MediaTrack {{ track: {}, stream: {}, transceiver: {} }}", e.track ? q(e.track->id()) : "None",
                       q(e.stream), e.transceiver ? "{..}" : "None");
  }
  std::string operator()(const events::SpeakersChanged& e) const {
    return fmt::format("SpeakersChanged {{ speakers: {} }}", records(e.speakers));
  }
  std::string operator()(const events::ConnectionQuality& e) const {
    return fmt::format("ConnectionQuality {{ updates: {} }}", records(e.updates));
  }
  std::string operator()(const events::RoomUpdate& e) const {
    return fmt::format("RoomUpdate {{ room: {} }}", record(e.room));
  }
  std::string operator()(const events::RoomMoved& e) const {
    return fmt::format("RoomMoved {{ moved: {} }}", record(e.moved));
  }
  std::string operator()(const events::LocalTrackSubscribed& e) const {
    return fmt::format("LocalTrackSubscribed {{ track_sid: {} }}", q(e.track_sid));
  }
  std::string operator()(const events::Close& e) const {
    return fmt::format("Close {{ source: {}, reason: {}, action: {}, retry_now: {} }}", q(e.source), name(e.reason),
                       name(e.action), e.retry_now);
  }
  std::string operator()(const events::DataStreamHeader& e) const {
    return fmt::format("DataStreamHeader {{ header: {}, participant_identity: {}, encryption_type: {} }}",
                       record(e.header), q(e.participant_identity), e.encryption_type);
  }
  std::string operator()(const events::DataStreamChunk& e) const {
    return fmt::format("DataStreamChunk {{ chunk: {}, participant_identity: {}, encryption_type: {} }}",
                       record(e.chunk), q(e.participant_identity), e.encryption_type);
  }
  std::string operator()(const events::DataStreamTrailer& e) const {
    return fmt::format("DataStreamTrailer {{ trailer: {}, participant_identity: {}, encryption_type: {} }}",
                       record(e.trailer), q(e.participant_identity), e.encryption_type);
  }
  std::string operator()(const events::DataChannelBufferedAmountLowThresholdChanged& e) const {
    return fmt::format("DataChannelBufferedAmountLowThresholdChanged {{ kind: {}, threshold: {} }}", name(e.kind),
                       e.threshold);
  }
  // The access token is a credential: it never reaches a log record.
  std::string operator()(const events::RefreshToken& e) const {
    return fmt::format("RefreshToken {{ url: {}, token: \"<redacted>\" }}", q(e.url));
  }
  std::string operator()(const events::TrackMuted& e) const {
    return fmt::format("TrackMuted {{ sid: {}, muted: {} }}", q(e.sid), e.muted);
  }
  std::string operator()(const events::SubscribedQualityUpdate& e) const {
    return fmt::format("SubscribedQualityUpdate {{ update: {} }}", record(e.update));
  }
  std::string operator()(const events::LocalDataTrackInput& e) const {
    return fmt::format("LocalDataTrackInput({})", item(e.item));
  }
  std::string operator()(const events::RemoteDataTrackInput& e) const {
    return fmt::format("RemoteDataTrackInput({})", item(e.item));
  }
  std::string operator()(const events::ParticipantReconcile& e) const {
    std::vector<std::string> ids;
    for (const auto& id : e.seen_identities) ids.push_back(q(id));
    return fmt::format("ParticipantReconcile {{ seen_identities: {{{}}} }}", fmt::join(ids, ", "));
  }
  std::string operator()(const events::Resuming&) const { return "Resuming(..)"; }
  std::string operator()(const events::Resumed&) const { return "Resumed(..)"; }
  std::string operator()(const events::SignalResumed& e) const {
    return fmt::format("SignalResumed {{ reconnect_response: {}, tx: .. }}", record(e.reconnect_response));
  }
  std::string operator()(const events::Restarting&) const { return "Restarting(..)"; }
  std::string operator()(const events::Restarted&) const { return "Restarted(..)"; }
  std::string operator()(const events::SignalRestarted& e) const {
    return fmt::format("SignalRestarted {{ join_response: {}, tx: .. }}", record(e.join_response));
  }
  std::string operator()(const events::Disconnected& e) const {
    return fmt::format("Disconnected {{ reason: {} }}", name(e.reason));
  }
};

}  // namespace

std::string debug_text(const SessionEvent& event) { return std::visit(Printer{}, event); }
std::string engine_event_debug_text(const EngineEvent& event) { return std::visit(Printer{}, event); }

}  // namespace tl::engine
