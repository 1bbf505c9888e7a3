#pragma once
// Plain values of the WebRTC layer: configuration, descriptions, candidates
// and the state enumerations, numbered as the room engine numbers them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

namespace tl::rtc {

enum class PeerConnectionState : int {
  New = 0,
  Connecting = 1,
  Connected = 2,
  Disconnected = 3,
  Failed = 4,
  Closed = 5
};
enum class IceConnectionState : int {
  New = 0,
  Checking = 1,
  Connected = 2,
  Completed = 3,
  Failed = 4,
  Disconnected = 5,
  Closed = 6
};
enum class IceGatheringState : int { New = 0, Gathering = 1, Complete = 2 };
enum class SignalingState : int {
  Stable = 0,
  HaveLocalOffer = 1,
  HaveLocalPrAnswer = 2,
  HaveRemoteOffer = 3,
  HaveRemotePrAnswer = 4,
  Closed = 5
};
enum class DataChannelState : int { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };
enum class MediaKind : int { Audio = 0, Video = 1 };
enum class RtpTransceiverDirection : int { SendRecv = 0, SendOnly = 1, RecvOnly = 2, Inactive = 3, Stopped = 4 };
enum class SdpType : int { Offer = 0, PrAnswer = 1, Answer = 2, Rollback = 3 };

// Numbered like the WebRTC library: the room engine's own numbering is one lower.
enum class IceTransportsType : int { None = 0, Relay = 1, NoHost = 2, All = 3 };
enum class ContinualGatheringPolicy : int { GatherOnce = 0, GatherContinually = 1 };

std::string_view name(PeerConnectionState s);
std::string_view name(SignalingState s);
std::string_view name(DataChannelState s);
std::string_view name(SdpType t);

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
};

struct RtcConfiguration {
  std::vector<IceServer> ice_servers;
  IceTransportsType ice_transport_type = IceTransportsType::All;
  // Accepted for compatibility; webrtcbin gathers once and has no switch for it.
  ContinualGatheringPolicy continual_gathering_policy = ContinualGatheringPolicy::GatherOnce;
  // Accepted for compatibility; webrtcbin's SCTP stack has no SNAP.
  bool enable_sctp_snap = false;
  // Local addresses the ICE agent may use. Empty: every interface except
  // loopback (libnice leaves loopback out unless it is named here).
  std::vector<std::string> ice_local_addresses;
};

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;

  // Checks the text as SDP; the failure carries the parser's complaint.
  static Result<SessionDescription> parse(SdpType type, std::string sdp);
};

struct IceCandidate {
  std::string sdp_mid;
  std::optional<int> sdp_mline_index;
  // "candidate:..." without the "a=" prefix; empty means end of candidates.
  std::string candidate;
};

struct OfferOptions {
  bool ice_restart = false;
  bool offer_to_receive_audio = false;
  bool offer_to_receive_video = false;
};

struct DataChannelInit {
  bool ordered = true;
  std::optional<int> max_retransmits;
  std::optional<int> max_packet_life_time_ms;
  std::string protocol;
  bool negotiated = false;
  std::optional<int> id;
};

struct RtpEncodingParameters {
  std::optional<std::uint64_t> max_bitrate_bps;
};

struct RtpTransceiverInit {
  RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
  std::vector<std::string> stream_ids;
  std::vector<RtpEncodingParameters> send_encodings;
  bool dtx = false;
  // An end-to-end encrypted track's sender: its frames leave only through a
  // sending FrameCryptor, and are dropped while none is attached.
  bool sealed_frames = false;
};

}  // namespace tl::rtc
