#pragma once
// Protocol records and data-track items carried by engine events. The engine
// moves them along and never looks inside, so forward declarations suffice
// here; the signalling protocol's generated types complete them.

#include <memory>

namespace livekit {
class ParticipantInfo;
class SpeakerInfo;
class ConnectionQualityInfo;
class Room;
class RoomMovedResponse;
class ChatMessage;
class TranscriptionSegment;
class RpcError;
class DataStream_Header;
class DataStream_Chunk;
class DataStream_Trailer;
class SubscribedQualityUpdate;
class JoinResponse;
class ReconnectResponse;
}  // namespace livekit

namespace tl::engine {

template <class T>
using Proto = std::shared_ptr<const T>;

// Items of the data-track component's input queues.
struct LocalDataTrackItem;
struct RemoteDataTrackItem;

}  // namespace tl::engine
