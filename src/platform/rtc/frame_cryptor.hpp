#pragma once
// End-to-end encryption of one transceiver's audio frames: on the send side
// between the Opus encoder and the payloader, on the receive side right after
// the depayloader. The cryptor acts while this handle lives; dropping it (or
// attaching another to the same side of the transceiver) lets frames through
// untouched again, except from a sender made with `sealed_frames`, which then
// drops them. Video frames cannot be reached: webrtcbin has no frame
// transformer and this layer no video path.

#include <memory>
#include <string>

#include "base/failure.hpp"
#include "platform/rtc/data_packet_cryptor.hpp"
#include "platform/rtc/frame_transformer.hpp"
#include "platform/rtc/key_provider.hpp"
#include "platform/rtc/rtp_transceiver.hpp"

namespace tl::rtc {

class FrameCryptor {
 public:
  // `identity` is the sending participant's: ours for a sender, the remote
  // one's for a receiver. `observer` is told of every change of state from
  // the first frame on (see set_observer). Fails for a video transceiver.
  static Result<std::shared_ptr<FrameCryptor>> for_sender(const RtpTransceiver& transceiver, std::string identity,
                                                          EncryptionAlgorithm algorithm,
                                                          std::shared_ptr<KeyProvider> key_provider,
                                                          FrameTransformer::Observer observer = {});
  static Result<std::shared_ptr<FrameCryptor>> for_receiver(const RtpTransceiver& transceiver, std::string identity,
                                                            EncryptionAlgorithm algorithm,
                                                            std::shared_ptr<KeyProvider> key_provider,
                                                            FrameTransformer::Observer observer = {});
  ~FrameCryptor();
  FrameCryptor(const FrameCryptor&) = delete;
  FrameCryptor& operator=(const FrameCryptor&) = delete;

  // Disabled: a receiver passes frames unchanged, a sender drops them.
  void set_enabled(bool enabled);
  bool enabled() const;
  const std::string& participant_identity() const;
  FrameCryptionState state() const;
  // Told of every change of state, on a GStreamer streaming thread: the
  // observer must only post the report to its owner.
  void set_observer(FrameTransformer::Observer observer);

  struct Slot;
  FrameCryptor(std::shared_ptr<Slot> slot, std::shared_ptr<FrameTransformer> transformer);

 private:
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<FrameTransformer> transformer_;
};

}  // namespace tl::rtc
