#include "platform/rtc/rtp_transceiver.hpp"

#include "platform/rtc/gst_internal.hpp"
#include "platform/rtc/local_audio_track.hpp"

namespace tl::rtc {

GstWebRTCRTPTransceiverDirection to_gst(RtpTransceiverDirection d) {
  switch (d) {
    case RtpTransceiverDirection::SendRecv: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    case RtpTransceiverDirection::SendOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    case RtpTransceiverDirection::RecvOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    default: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
  }
}

std::optional<RtpTransceiverDirection> from_gst(GstWebRTCRTPTransceiverDirection d) {
  switch (d) {
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV: return RtpTransceiverDirection::SendRecv;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY: return RtpTransceiverDirection::SendOnly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY: return RtpTransceiverDirection::RecvOnly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE: return RtpTransceiverDirection::Inactive;
    default: return std::nullopt;
  }
}

RtpTransceiver::Impl::~Impl() {
  if (transceiver) gst_object_unref(transceiver);
}

RtpTransceiver::RtpTransceiver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RtpTransceiver::~RtpTransceiver() = default;

MediaKind RtpTransceiver::media_type() const { return impl_->kind; }

std::optional<std::string> RtpTransceiver::mid() const {
  gchar* mid = nullptr;
  g_object_get(impl_->transceiver, "mid", &mid, nullptr);
  if (!mid) return std::nullopt;
  std::string s = mid;
  g_free(mid);
  return s;
}

RtpTransceiverDirection RtpTransceiver::direction() const {
  GstWebRTCRTPTransceiverDirection d;
  g_object_get(impl_->transceiver, "direction", &d, nullptr);
  return from_gst(d).value_or(RtpTransceiverDirection::Inactive);
}

std::optional<RtpTransceiverDirection> RtpTransceiver::current_direction() const {
  GstWebRTCRTPTransceiverDirection d;
  g_object_get(impl_->transceiver, "current-direction", &d, nullptr);
  return from_gst(d);
}

Result<void> RtpTransceiver::set_direction(RtpTransceiverDirection direction) {
  if (direction == RtpTransceiverDirection::Stopped) return stop();
  g_object_set(impl_->transceiver, "direction", to_gst(direction), nullptr);
  return {};
}

std::shared_ptr<LocalAudioTrack> RtpTransceiver::sender_track() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->track;
}

std::shared_ptr<RemoteTrack> RtpTransceiver::receiver_track() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->receiver_track;
}

std::vector<std::string> RtpTransceiver::receiver_stream_ids() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->receiver_stream_ids;
}

Result<void> RtpTransceiver::stop() { return fail("stopping a transceiver is not supported by webrtcbin"); }

}  // namespace tl::rtc
