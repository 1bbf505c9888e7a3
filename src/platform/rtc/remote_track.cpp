#include "platform/rtc/remote_track.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/rtc/gst_internal.hpp"

namespace tl::rtc {

namespace {

GstFlowReturn on_decoded(GstAppSink* sink, gpointer data) {
  CallbackScope scope(data);
  auto* track = static_cast<RemoteTrack*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
    track->deliver_audio(
        std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(map.data), map.size / sizeof(std::int16_t)),
        48000, 1);
    gst_buffer_unmap(buf, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void release_track(gpointer data) {
  mark_taken_over(static_cast<std::shared_ptr<RemoteTrack>*>(data)->get());
  delete static_cast<std::shared_ptr<RemoteTrack>*>(data);
}

}  // namespace

void RemoteTrack::set_audio_sink(AudioSink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void RemoteTrack::deliver_audio(std::span<const std::int16_t> samples, std::uint32_t rate, std::uint32_t channels) {
  if (!enabled()) return;
  AudioSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (sink) sink(samples, rate, channels);
}

void link_incoming_pad(GstElement* pipeline, GstPad* pad, const std::shared_ptr<RemoteTrack>& track, bool opus,
                       const std::shared_ptr<FrameCryptor::Slot>& frames) {
  // Every incoming pad is consumed, or webrtcbin's demuxer stalls the session.
  GstElement* head = nullptr;
  if (opus) {
    GstElement* q = gst_element_factory_make("queue", nullptr);
    GstElement* depay = gst_element_factory_make("rtpopusdepay", nullptr);
    GstElement* dec = gst_element_factory_make("opusdec", nullptr);
    GstElement* conv = gst_element_factory_make("audioconvert", nullptr);
    GstElement* res = gst_element_factory_make("audioresample", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    GstCaps* raw = gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved");
    g_object_set(filter, "caps", raw, nullptr);
    gst_caps_unref(raw);
    g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
    GstAppSinkCallbacks cbs{};
    cbs.new_sample = on_decoded;
    // The sink keeps the track alive for as long as its callback may run.
    mark_handed_over(track.get());
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, track.get(), nullptr);
    g_object_set_data_full(G_OBJECT(sink), "tl-track", new std::shared_ptr<RemoteTrack>(track), release_track);
    gst_bin_add_many(GST_BIN(pipeline), q, depay, dec, conv, res, filter, sink, nullptr);
    gst_element_link_many(q, depay, dec, conv, res, filter, sink, nullptr);
    if (frames) {
      GstPad* depay_src = gst_element_get_static_pad(depay, "src");
      add_frame_probe(depay_src, frames);
      gst_object_unref(depay_src);
    }
    for (GstElement* e : {sink, filter, res, conv, dec, depay, q}) gst_element_sync_state_with_parent(e);
    head = q;
  } else {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    head = sink;
  }
  GstPad* sinkpad = gst_element_get_static_pad(head, "sink");
  if (gst_pad_link(pad, sinkpad) != GST_PAD_LINK_OK) log::debug(log::target::libwebrtc, "could not link incoming pad");
  gst_object_unref(sinkpad);
}

}  // namespace tl::rtc
