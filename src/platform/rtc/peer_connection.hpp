#pragma once
// A WebRTC peer connection. What GStreamer's threads report about it (ICE
// candidates, state changes, channels and tracks the remote side opens)
// arrives as owned values on the connection's event queue, read by its owner.
// Asynchronous operations complete through a callback that runs on a
// GStreamer thread and must only post to its owner's queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/async/queue.hpp"

#include "base/failure.hpp"
#include "platform/rtc/data_channel.hpp"
#include "platform/rtc/local_audio_track.hpp"
#include "platform/rtc/remote_track.hpp"
#include "platform/rtc/rtp_transceiver.hpp"
#include "platform/rtc/types.hpp"

namespace tl::rtc {

struct TrackEvent {
  std::shared_ptr<RemoteTrack> track;
  std::vector<std::string> stream_ids;
  std::shared_ptr<RtpTransceiver> transceiver;
};

struct IceCandidateError {
  std::string address;
  int port = 0;
  std::string url;
  int error_code = 0;
  std::string error_text;
};

// A channel the remote side opened.
struct DataChannelOpened {
  std::shared_ptr<DataChannel> channel;
};

// IceCandidateError is never delivered: webrtcbin reports no candidate errors.
using PeerConnectionEvent = std::variant<IceCandidate, IceCandidateError, PeerConnectionState, IceConnectionState,
                                         SignalingState, DataChannelOpened, TrackEvent>;

class PeerConnection {
 public:
  struct Impl;
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  using DescriptionDone = std::function<void(Result<SessionDescription>)>;
  using Done = std::function<void(Result<void>)>;

  // An ICE-restart offer fails unless can_restart_ice().
  void create_offer(const OfferOptions& options, DescriptionDone done);
  // Whether create_offer can restart ICE; webrtcbin 1.22 cannot (its ICE
  // credentials last as long as the connection).
  bool can_restart_ice() const;
  void create_answer(DescriptionDone done);
  // Our descriptions advertise a 256 KiB message limit (webrtcbin writes none,
  // which a peer reads as 64 KiB).
  void set_local_description(SessionDescription desc, Done done);
  void set_remote_description(SessionDescription desc, Done done);
  Result<void> add_ice_candidate(const IceCandidate& candidate);
  Result<void> set_configuration(const RtcConfiguration& config);

  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  // The remote description of the last completed offer/answer exchange.
  std::optional<SessionDescription> current_remote_description() const;

  PeerConnectionState connection_state() const;
  IceConnectionState ice_connection_state() const;
  IceGatheringState ice_gathering_state() const;
  SignalingState signaling_state() const;

  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label, const DataChannelInit& init);
  Result<std::shared_ptr<RtpTransceiver>> add_transceiver(MediaKind kind, const RtpTransceiverInit& init);
  Result<std::shared_ptr<RtpTransceiver>> add_transceiver(std::shared_ptr<LocalAudioTrack> track,
                                                          const RtpTransceiverInit& init);
  // Stops sending the transceiver's track and makes it inactive; the m-line
  // stays (webrtcbin cannot remove one).
  Result<void> remove_track(const std::shared_ptr<RtpTransceiver>& transceiver);
  std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const;

  void close();

  // The connection's events from its creation, in order, for one reader.
  // Queued until read; after close() the reader gets what was queued, then
  // the end. Once this handle and every copy of the receiver are gone, events
  // are dropped.
  async::Queue<PeerConnectionEvent>::Receiver events() const { return events_; }

 private:
  std::shared_ptr<Impl> impl_;
  async::Queue<PeerConnectionEvent>::Receiver events_;
};

}  // namespace tl::rtc
