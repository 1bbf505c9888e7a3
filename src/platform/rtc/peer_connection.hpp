#pragma once
// A WebRTC peer connection. Asynchronous operations complete through a
// callback; every callback runs on a GStreamer thread and must only post to
// its owner's queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

class PeerConnection {
 public:
  struct Impl;
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  using DescriptionDone = std::function<void(Result<SessionDescription>)>;
  using Done = std::function<void(Result<void>)>;

  // An ICE-restart offer fails: webrtcbin 1.22 cannot restart ICE.
  void create_offer(const OfferOptions& options, DescriptionDone done);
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

  void on_ice_candidate(std::function<void(IceCandidate)> cb);
  void on_ice_candidate_error(std::function<void(IceCandidateError)> cb);
  void on_connection_change(std::function<void(PeerConnectionState)> cb);
  void on_ice_connection_change(std::function<void(IceConnectionState)> cb);
  void on_signaling_change(std::function<void(SignalingState)> cb);
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb);
  void on_track(std::function<void(TrackEvent)> cb);

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tl::rtc
