#include <algorithm>

#include <fmt/format.h>

#include "platform/rtc/gst_internal.hpp"

namespace tl::rtc {

Result<GstElement*> make_audio_send_chain(AudioSource::Impl& src, const RtpTransceiverInit& init, guint ssrc,
                                          const std::string& name, GstElement** appsrc_out) {
  GstElement* bin = gst_bin_new(name.c_str());
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  *appsrc_out = appsrc;
  GstElement* conv = gst_element_factory_make("audioconvert", nullptr);
  GstElement* res = gst_element_factory_make("audioresample", nullptr);
  GstElement* enc = gst_element_factory_make("opusenc", nullptr);
  GstElement* pay = gst_element_factory_make("rtpopuspay", "pay");
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);

  GstCaps* raw = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                     "interleaved", "rate", G_TYPE_INT, gint(src.sample_rate), "channels", G_TYPE_INT,
                                     gint(src.num_channels), nullptr);
  if (src.num_channels > 2) gst_caps_set_simple(raw, "channel-mask", GST_TYPE_BITMASK, guint64(0), nullptr);
  // Bound what may wait before the encoder: drop the oldest audio, never block the capture.
  guint64 max_bytes =
      guint64(src.sample_rate) * src.num_channels * 2 * std::max<std::uint32_t>(src.queue_size_ms, 20) * 5 / 1000;
  g_object_set(appsrc, "caps", raw, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "block", FALSE,
               "max-bytes", max_bytes, "leaky-type", 2 /* downstream: drop old */, nullptr);
  gst_caps_unref(raw);

  // Google's WebRTC encodes Opus at complexity 9 on desktops, as voice when mono.
  g_object_set(enc, "frame-size", 20, "dtx", gboolean(init.dtx), "complexity", 9, nullptr);
  if (src.num_channels == 1) gst_util_set_object_arg(G_OBJECT(enc), "audio-type", "voice");
  if (!init.send_encodings.empty() && init.send_encodings.front().max_bitrate_bps) {
    auto bps = std::clamp<std::uint64_t>(*init.send_encodings.front().max_bitrate_bps, 4000, 650000);
    g_object_set(enc, "bitrate", gint(bps), nullptr);
  }
  g_object_set(pay, "pt", kOpusPayload, "ssrc", ssrc, nullptr);
  // Without encoding-params=2 the SDP says OPUS/48000 and libwebrtc rejects it;
  // without the ssrc webrtcbin writes no msid.
  GstCaps* rtp = gst_caps_from_string(kOpusCaps);
  gst_caps_set_simple(rtp, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  g_object_set(filter, "caps", rtp, nullptr);
  gst_caps_unref(rtp);

  // Opus takes 8, 12, 16, 24 and 48 kHz, mono or stereo, as they are: then
  // no converter sits in the path of every frame.
  bool native = (src.sample_rate == 8000 || src.sample_rate == 12000 || src.sample_rate == 16000 ||
                 src.sample_rate == 24000 || src.sample_rate == 48000) &&
                src.num_channels <= 2;
  bool linked;
  if (native) {
    gst_object_unref(conv);
    gst_object_unref(res);
    gst_bin_add_many(GST_BIN(bin), appsrc, enc, pay, filter, nullptr);
    linked = gst_element_link_many(appsrc, enc, pay, filter, nullptr);
  } else {
    gst_bin_add_many(GST_BIN(bin), appsrc, conv, res, enc, pay, filter, nullptr);
    linked = gst_element_link_many(appsrc, conv, res, enc, pay, filter, nullptr);
  }
  if (!linked) {
    gst_object_unref(bin);
    return fail("could not build the audio send chain");
  }
  GstPad* filter_src = gst_element_get_static_pad(filter, "src");
  gst_element_add_pad(bin, gst_ghost_pad_new("src", filter_src));
  gst_object_unref(filter_src);
  return bin;
}

}  // namespace tl::rtc
