// The order of the event variants is part of what the engine and the room
// client agree on (an index names a variant in logs and in switch tables), so
// a reordering must fail the build and this test, not slip through.

#include "room/engine/events.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>
#include <variant>

namespace tl::engine {
namespace {

// 1-based position of T among the alternatives of V; 0 when absent.
template <class T, class V, std::size_t I = 0>
constexpr std::size_t position() {
  if constexpr (I == std::variant_size_v<V>) {
    return 0;
  } else if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, T>) {
    return I + 1;
  } else {
    return position<T, V, I + 1>();
  }
}

template <class T>
constexpr std::size_t session_pos = position<T, SessionEvent>();
template <class T>
constexpr std::size_t engine_pos = position<T, EngineEvent>();

using namespace events;

static_assert(std::variant_size_v<SessionEvent> == 24);
static_assert(session_pos<ParticipantUpdate> == 1);
static_assert(session_pos<Data> == 2);
static_assert(session_pos<ChatMessage> == 3);
static_assert(session_pos<Transcription> == 4);
static_assert(session_pos<SipDTMF> == 5);
static_assert(session_pos<RpcRequest> == 6);
static_assert(session_pos<RpcResponse> == 7);
static_assert(session_pos<RpcAck> == 8);
static_assert(session_pos<MediaTrack> == 9);
static_assert(session_pos<SpeakersChanged> == 10);
static_assert(session_pos<ConnectionQuality> == 11);
static_assert(session_pos<RoomUpdate> == 12);
static_assert(session_pos<RoomMoved> == 13);
static_assert(session_pos<LocalTrackSubscribed> == 14);
static_assert(session_pos<Close> == 15);
static_assert(session_pos<DataStreamHeader> == 16);
static_assert(session_pos<DataStreamChunk> == 17);
static_assert(session_pos<DataStreamTrailer> == 18);
static_assert(session_pos<DataChannelBufferedAmountLowThresholdChanged> == 19);
static_assert(session_pos<RefreshToken> == 20);
static_assert(session_pos<TrackMuted> == 21);
static_assert(session_pos<SubscribedQualityUpdate> == 22);
static_assert(session_pos<LocalDataTrackInput> == 23);
static_assert(session_pos<RemoteDataTrackInput> == 24);

static_assert(std::variant_size_v<EngineEvent> == 31);
static_assert(engine_pos<ParticipantUpdate> == 1);
static_assert(engine_pos<ParticipantReconcile> == 2);
static_assert(engine_pos<MediaTrack> == 3);
static_assert(engine_pos<Data> == 4);
static_assert(engine_pos<ChatMessage> == 5);
static_assert(engine_pos<Transcription> == 6);
static_assert(engine_pos<SipDTMF> == 7);
static_assert(engine_pos<RpcRequest> == 8);
static_assert(engine_pos<RpcResponse> == 9);
static_assert(engine_pos<RpcAck> == 10);
static_assert(engine_pos<SpeakersChanged> == 11);
static_assert(engine_pos<ConnectionQuality> == 12);
static_assert(engine_pos<RoomUpdate> == 13);
static_assert(engine_pos<RoomMoved> == 14);
static_assert(engine_pos<Resuming> == 15);
static_assert(engine_pos<Resumed> == 16);
static_assert(engine_pos<SignalResumed> == 17);
static_assert(engine_pos<Restarting> == 18);
static_assert(engine_pos<Restarted> == 19);
static_assert(engine_pos<SignalRestarted> == 20);
static_assert(engine_pos<Disconnected> == 21);
static_assert(engine_pos<LocalTrackSubscribed> == 22);
static_assert(engine_pos<DataStreamHeader> == 23);
static_assert(engine_pos<DataStreamChunk> == 24);
static_assert(engine_pos<DataStreamTrailer> == 25);
static_assert(engine_pos<DataChannelBufferedAmountLowThresholdChanged> == 26);
static_assert(engine_pos<RefreshToken> == 27);
static_assert(engine_pos<TrackMuted> == 28);
static_assert(engine_pos<SubscribedQualityUpdate> == 29);
static_assert(engine_pos<LocalDataTrackInput> == 30);
static_assert(engine_pos<RemoteDataTrackInput> == 31);

// Every session event but Close reaches the room client as the engine event
// of the same name; the name printed for a session event is its variant's.
TEST(EventOrder, SessionEventsBecomeTheEngineEventOfTheSameName) {
  struct Row {
    SessionEvent (*make)();
    std::size_t engine_index;  // 1-based; 0: handled by the engine
    const char* name;
  };
  const Row rows[] = {
      {[] { return SessionEvent{ParticipantUpdate{}}; }, engine_pos<ParticipantUpdate>, "ParticipantUpdate"},
      {[] { return SessionEvent{RoomUpdate{}}; }, engine_pos<RoomUpdate>, "RoomUpdate"},
      {[] { return SessionEvent{LocalTrackSubscribed{}}; }, engine_pos<LocalTrackSubscribed>, "LocalTrackSubscribed"},
      {[] { return SessionEvent{Close{}}; }, 0, "Close"},
      {[] { return SessionEvent{TrackMuted{}}; }, engine_pos<TrackMuted>, "TrackMuted"},
      {[] { return SessionEvent{RemoteDataTrackInput{}}; }, engine_pos<RemoteDataTrackInput>, "RemoteDataTrackInput"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const SessionEvent shown = row.make();
    EXPECT_EQ(debug_text(shown).rfind(row.name, 0), 0u) << debug_text(shown);
    auto engine = to_engine_event(row.make());
    if (row.engine_index == 0) {
      EXPECT_FALSE(engine);
    } else {
      ASSERT_TRUE(engine);
      EXPECT_EQ(engine->index() + 1, row.engine_index);
    }
  }
}

}  // namespace
}  // namespace tl::engine
