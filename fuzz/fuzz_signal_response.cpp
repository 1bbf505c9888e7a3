// Server-to-client signalling messages as the engine's handlers read them:
// the debug text, the trickled candidate's JSON, the data-track inputs of a
// join, an update and the publish answers, and the room events a message
// becomes with their weight. Besides no crash, leak or UB: a candidate read
// writes back to a text that reads the same, and an event weighs the same
// each time it is weighed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/signal/data_track.hpp"
#include "platform/signal/signal_render.hpp"
#include "room/engine/events.hpp"
#include "room/engine/ice_candidate_json.hpp"

using namespace tl;

namespace {

template <class T, class List>
std::vector<std::shared_ptr<const T>> shared(const List& list) {
  std::vector<std::shared_ptr<const T>> out;
  for (const auto& item : list) out.push_back(std::make_shared<const T>(item));
  return out;
}

void weigh_twice(const engine::SessionEvent& event) {
  if (engine::held_bytes(event) != engine::held_bytes(event)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  livekit::SignalResponse m;
  if (!m.ParseFromArray(data, static_cast<int>(size))) return 0;
  (void)signal::render(m);
  using M = livekit::SignalResponse;
  switch (m.message_case()) {
    case M::kJoin: (void)signal::remote_input_from_join(m.join()); break;
    case M::kTrickle:
      if (auto candidate = engine::parse_ice_candidate_json(m.trickle().candidateinit())) {
        auto again = engine::parse_ice_candidate_json(engine::ice_candidate_json(*candidate));
        if (!again || again->candidate != candidate->candidate || again->sdp_mid != candidate->sdp_mid ||
            again->sdp_mline_index != candidate->sdp_mline_index)
          std::abort();
      }
      break;
    case M::kUpdate:
      (void)signal::remote_input_from_update(m.update(), "agent");
      weigh_twice(engine::events::ParticipantUpdate{shared<livekit::ParticipantInfo>(m.update().participants())});
      break;
    case M::kSpeakersChanged:
      weigh_twice(engine::events::SpeakersChanged{shared<livekit::SpeakerInfo>(m.speakers_changed().speakers())});
      break;
    case M::kConnectionQuality:
      weigh_twice(
          engine::events::ConnectionQuality{shared<livekit::ConnectionQualityInfo>(m.connection_quality().updates())});
      break;
    case M::kRoomUpdate:
      weigh_twice(engine::events::RoomUpdate{std::make_shared<const livekit::Room>(m.room_update().room())});
      break;
    case M::kPublishDataTrackResponse: (void)signal::local_input_from(m.publish_data_track_response()); break;
    case M::kUnpublishDataTrackResponse: (void)signal::local_input_from(m.unpublish_data_track_response()); break;
    case M::kDataTrackSubscriberHandles: (void)signal::remote_input_from(m.data_track_subscriber_handles()); break;
    case M::kRequestResponse: (void)signal::publish_refusal(m.request_response()); break;
    default: break;
  }
  return 0;
}
