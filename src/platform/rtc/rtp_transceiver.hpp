#pragma once
// A transceiver of a peer connection (one m-line).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "platform/rtc/types.hpp"

namespace tl::rtc {

class LocalAudioTrack;
class RemoteTrack;

class RtpTransceiver {
 public:
  struct Impl;
  explicit RtpTransceiver(std::shared_ptr<Impl> impl);
  ~RtpTransceiver();

  MediaKind media_type() const;
  // Absent until the transceiver is part of a negotiated description.
  std::optional<std::string> mid() const;
  RtpTransceiverDirection direction() const;
  std::optional<RtpTransceiverDirection> current_direction() const;
  Result<void> set_direction(RtpTransceiverDirection direction);
  // The track this transceiver sends, if any.
  std::shared_ptr<LocalAudioTrack> sender_track() const;
  // The track it receives: none until the remote side's media has arrived.
  std::shared_ptr<RemoteTrack> receiver_track() const;
  // The remote side's stream ids for that track (its msid), once it arrived.
  std::vector<std::string> receiver_stream_ids() const;
  // webrtcbin cannot stop a transceiver: this always fails.
  Result<void> stop();

 private:
  // The peer connection wires sources and transceivers into its pipeline.
  friend class PeerConnection;
  friend class FrameCryptor;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

  std::shared_ptr<Impl> impl_;
};

}  // namespace tl::rtc
