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

}  // namespace

std::size_t held_bytes(const SessionEvent& event) {
  return sizeof(SessionEvent) + std::visit(
                                    [](const auto& e) -> std::size_t {
                                      using E = std::decay_t<decltype(e)>;
                                      if constexpr (std::is_same_v<E, events::ParticipantUpdate>) {
                                        return proto_bytes(e.updates);
                                      } else if constexpr (std::is_same_v<E, events::SpeakersChanged>) {
                                        return proto_bytes(e.speakers);
                                      } else if constexpr (std::is_same_v<E, events::ConnectionQuality>) {
                                        return proto_bytes(e.updates);
                                      } else if constexpr (std::is_same_v<E, events::Transcription>) {
                                        return proto_bytes(e.segments);
                                      } else if constexpr (std::is_same_v<E, events::RoomUpdate>) {
                                        return proto_bytes(e.room);
                                      } else if constexpr (std::is_same_v<E, events::RoomMoved>) {
                                        return proto_bytes(e.moved);
                                      } else if constexpr (std::is_same_v<E, events::ChatMessage>) {
                                        return proto_bytes(e.message);
                                      } else if constexpr (std::is_same_v<E, events::Data>) {
                                        return e.payload.size();
                                      } else if constexpr (std::is_same_v<E, events::DataStreamHeader>) {
                                        return proto_bytes(e.header);
                                      } else if constexpr (std::is_same_v<E, events::DataStreamChunk>) {
                                        return proto_bytes(e.chunk);
                                      } else if constexpr (std::is_same_v<E, events::DataStreamTrailer>) {
                                        return proto_bytes(e.trailer);
                                      } else if constexpr (std::is_same_v<E, events::SubscribedQualityUpdate>) {
                                        return proto_bytes(e.update);
                                      } else {
                                        return 0;
                                      }
                                    },
                                    event);
}

}  // namespace tl::engine
