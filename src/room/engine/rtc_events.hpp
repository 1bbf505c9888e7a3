#pragma once
// What a session's WebRTC side (its peer connections and data channels)
// reports to the session's rtc task, and how logs print it.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/rtc/data_channel.hpp"
#include "platform/rtc/peer_connection.hpp"
#include "platform/rtc/remote_track.hpp"
#include "platform/rtc/rtp_transceiver.hpp"
#include "room/engine/events.hpp"
#include "room/engine/peer_transport.hpp"

namespace tl::engine {

namespace rtc_events {
struct IceCandidate {
  rtc::IceCandidate candidate;
  SignalTarget target;
};
struct ConnectionChange {
  rtc::PeerConnectionState state;
  SignalTarget target;
};
struct DataChannel {
  std::shared_ptr<rtc::DataChannel> channel;
  SignalTarget target;
};
struct Offer {
  rtc::SessionDescription offer;
  SignalTarget target;
};
struct Track {
  std::vector<std::string> stream_ids;
  std::shared_ptr<rtc::RemoteTrack> track;
  std::shared_ptr<rtc::RtpTransceiver> transceiver;
  SignalTarget target;
};
struct Data {
  std::vector<std::uint8_t> data;
  bool binary = true;
  DataPacketKind kind = DataPacketKind::Reliable;
};
struct DataChannelBufferedAmountChange {
  std::uint64_t sent = 0;
  DataPacketKind kind = DataPacketKind::Reliable;
};
}  // namespace rtc_events
using RtcEvent =
    std::variant<rtc_events::IceCandidate, rtc_events::ConnectionChange, rtc_events::DataChannel, rtc_events::Offer,
                 rtc_events::Track, rtc_events::Data, rtc_events::DataChannelBufferedAmountChange>;
std::string debug_text(const RtcEvent& event);
// Every field of a candidate or a description, as logs print them. Neither
// carries a secret of the account: the only credential in a description is
// the ICE password of that one connection's checks.
std::string debug_text(const rtc::IceCandidate& candidate);
std::string debug_text(const rtc::SessionDescription& description);

}  // namespace tl::engine
