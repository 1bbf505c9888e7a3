#include <array>

#include "room/client/room_events.hpp"

namespace tl::room {

std::string_view event_name(const RoomEvent& event) {
  static constexpr std::array<std::string_view, 45> kNames = {"ParticipantConnected",
                                                              "ParticipantActive",
                                                              "ParticipantDisconnected",
                                                              "LocalTrackPublished",
                                                              "LocalTrackUnpublished",
                                                              "LocalTrackRepublished",
                                                              "LocalTrackSubscribed",
                                                              "TrackSubscribed",
                                                              "TrackUnsubscribed",
                                                              "TrackSubscriptionFailed",
                                                              "TrackPublished",
                                                              "TrackUnpublished",
                                                              "TrackMuted",
                                                              "TrackUnmuted",
                                                              "RoomMetadataChanged",
                                                              "ParticipantMetadataChanged",
                                                              "ParticipantNameChanged",
                                                              "ParticipantAttributesChanged",
                                                              "ParticipantEncryptionStatusChanged",
                                                              "ParticipantPermissionChanged",
                                                              "ActiveSpeakersChanged",
                                                              "ConnectionQualityChanged",
                                                              "DataReceived",
                                                              "TranscriptionReceived",
                                                              "SipDTMFReceived",
                                                              "ChatMessageReceived",
                                                              "ByteStreamOpened",
                                                              "TextStreamOpened",
                                                              "StreamHeaderReceived",
                                                              "DataStreamOutputA",
                                                              "DataStreamOutputB",
                                                              "E2eeStateChanged",
                                                              "ConnectionStateChanged",
                                                              "Connected",
                                                              "Disconnected",
                                                              "Reconnecting",
                                                              "Reconnected",
                                                              "DataChannelBufferedAmountLowThresholdChanged",
                                                              "RoomUpdated",
                                                              "Moved",
                                                              "ParticipantsUpdated",
                                                              "TokenRefreshed",
                                                              "DataTrackOutputA",
                                                              "DataTrackOutputB",
                                                              "LocalTrackRepublishFailed"};
  return kNames[event.index()];
}

async::Queue<RoomEvent>::Receiver Dispatcher::register_subscriber() {
  auto [tx, rx] = async::Queue<RoomEvent>::create();
  std::lock_guard lock(mutex_);
  senders_.push_back(std::move(tx));
  return rx;
}

void Dispatcher::dispatch(const RoomEvent& event) {
  std::lock_guard lock(mutex_);
  std::erase_if(senders_, [&](const async::Queue<RoomEvent>::Sender& s) { return !s.push(event).has_value(); });
}

void Dispatcher::clear() {
  std::vector<async::Queue<RoomEvent>::Sender> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(senders_);
  }
  for (auto& s : gone) s.close();
}

std::size_t Dispatcher::subscribers() const {
  std::lock_guard lock(mutex_);
  return senders_.size();
}

}  // namespace tl::room
