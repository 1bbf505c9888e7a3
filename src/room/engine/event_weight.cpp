// What a session event holds, for the bound on the session's event queue.
// Apart from events.cpp so that the weighing links without the media stack.

#include "room/engine/events.hpp"

namespace tl::engine {

namespace {

template <class T>
std::size_t proto_bytes(const Proto<T>& p) {
  return p ? p->SpaceUsedLong() : 0;
}

template <class T>
std::size_t proto_bytes(const std::vector<Proto<T>>& list) {
  std::size_t n = 0;
  for (const auto& p : list) n += sizeof(p) + proto_bytes(p);
  return n;
}

// One overload per event, so a new event is weighed on purpose. Events that
// hold only small fixed fields (or text bounded by the signalling layer's
// limits) weigh their size alone.
struct Weigher {
  std::size_t operator()(const events::ParticipantUpdate& e) const { return proto_bytes(e.updates); }
  std::size_t operator()(const events::SpeakersChanged& e) const { return proto_bytes(e.speakers); }
  std::size_t operator()(const events::ConnectionQuality& e) const { return proto_bytes(e.updates); }
  std::size_t operator()(const events::Transcription& e) const { return proto_bytes(e.segments); }
  std::size_t operator()(const events::RoomUpdate& e) const { return proto_bytes(e.room); }
  std::size_t operator()(const events::RoomMoved& e) const { return proto_bytes(e.moved); }
  std::size_t operator()(const events::ChatMessage& e) const { return proto_bytes(e.message); }
  std::size_t operator()(const events::Data& e) const { return e.payload.size(); }
  std::size_t operator()(const events::DataStreamHeader& e) const { return proto_bytes(e.header); }
  std::size_t operator()(const events::DataStreamChunk& e) const { return proto_bytes(e.chunk); }
  std::size_t operator()(const events::DataStreamTrailer& e) const { return proto_bytes(e.trailer); }
  std::size_t operator()(const events::SubscribedQualityUpdate& e) const { return proto_bytes(e.update); }
  std::size_t operator()(const events::SipDTMF&) const { return 0; }
  std::size_t operator()(const events::RpcRequest&) const { return 0; }
  std::size_t operator()(const events::RpcResponse&) const { return 0; }
  std::size_t operator()(const events::RpcAck&) const { return 0; }
  std::size_t operator()(const events::MediaTrack&) const { return 0; }
  std::size_t operator()(const events::LocalTrackSubscribed&) const { return 0; }
  std::size_t operator()(const events::Close&) const { return 0; }
  std::size_t operator()(const events::DataChannelBufferedAmountLowThresholdChanged&) const { return 0; }
  std::size_t operator()(const events::RefreshToken&) const { return 0; }
  std::size_t operator()(const events::TrackMuted&) const { return 0; }
  std::size_t operator()(const events::LocalDataTrackInput&) const { return 0; }
  std::size_t operator()(const events::RemoteDataTrackInput&) const { return 0; }
};

}  // namespace

std::size_t held_bytes(const SessionEvent& event) { return sizeof(SessionEvent) + std::visit(Weigher{}, event); }

}  // namespace tl::engine
