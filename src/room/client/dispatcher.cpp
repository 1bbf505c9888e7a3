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
  owner_.check("Dispatcher::register_subscriber");
  auto [tx, rx] = async::Queue<RoomEvent>::create();
  senders_.push_back(std::move(tx));
  return rx;
}

void Dispatcher::dispatch(const RoomEvent& event) {
  owner_.check("Dispatcher::dispatch");
  std::erase_if(senders_, [&](const async::Queue<RoomEvent>::Sender& s) { return !s.push(event).has_value(); });
}

void Dispatcher::clear() {
  owner_.check("Dispatcher::clear");
  std::vector<async::Queue<RoomEvent>::Sender> gone;
  gone.swap(senders_);
  for (auto& s : gone) s.close();
}

std::size_t Dispatcher::subscribers() const {
  owner_.check("Dispatcher::subscribers");
  return senders_.size();
}

}  // namespace tl::room
