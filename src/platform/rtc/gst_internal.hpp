#pragma once
// Private to the WebRTC layer: the GStreamer side of its handles. Never
// included outside src/platform/rtc and its own tests.

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtc/audio_source.hpp"
#include "platform/rtc/data_channel.hpp"
#include "platform/rtc/frame_cryptor.hpp"
#include "platform/rtc/handoff.hpp"
#include "platform/rtc/rtp_transceiver.hpp"
#include "platform/rtc/types.hpp"

namespace tl::rtc {

// Opus as Google's WebRTC offers it. Without encoding-params=2 webrtcbin
// writes OPUS/48000, which Google's WebRTC rejects.
inline constexpr int kOpusPayload = 111;
inline constexpr const char* kOpusCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,"
    "encoding-params=(string)2,minptime=(string)10,useinbandfec=(string)1";

// The layer's own GLib thread, for its timers. Factories, peer connections and
// data channels each hold it, so it runs as long as any of them lives.
struct LayerLoop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  LayerLoop();
  ~LayerLoop();
};
std::shared_ptr<LayerLoop> acquire_layer_loop();

// Signal user data that outlives neither the signal nor the object it points to:
// a weak reference, freed by GLib when the handler is disconnected.
template <class T>
struct WeakBox {
  std::weak_ptr<T> weak;
  static gpointer make(const std::shared_ptr<T>& p) {
    auto* box = new WeakBox{p};
    mark_handed_over(box);
    return box;
  }
  static void destroy(gpointer data, GClosure*) {
    mark_taken_over(data);
    delete static_cast<WeakBox*>(data);
  }
  static std::shared_ptr<T> lock(gpointer data) {
    CallbackScope scope(data);
    return static_cast<WeakBox*>(data)->weak.lock();
  }
};

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
  GstWebRTCDataChannel* channel = nullptr;  // owned reference
  GstElement* webrtcbin = nullptr;          // owned reference, to read the SCTP limit
  std::shared_ptr<LayerLoop> loop;
  std::vector<gulong> handlers;

  // Made with the channel, before any signal is connected, so nothing that
  // happens early is lost; the handle takes the receiver.
  async::Queue<DataChannelEvent>::Sender events;
  std::optional<async::Queue<DataChannelEvent>::Receiver> first_receiver;
  std::atomic<bool> open_reported{false};
  std::atomic<bool> closed_reported{false};

  // Sent-byte reports are synthesised from buffered-amount: webrtcbin only
  // signals when the buffer crosses a threshold.
  std::mutex accounting;
  std::uint64_t handed_over = 0;
  std::uint64_t reported = 0;
  GSource* poll = nullptr;

  static std::shared_ptr<Impl> wrap(GstWebRTCDataChannel* channel, GstElement* webrtcbin);
  void connect_signals();
  void report_state(DataChannelState s);
  void poll_sent();
  void schedule_poll();
  void detach();
  ~Impl();
};

struct AudioSource::Impl {
  std::uint32_t sample_rate = 0;
  std::uint32_t num_channels = 0;
  std::uint32_t queue_size_ms = 20;

  struct Sink {
    GstElement* appsrc;  // owned reference
    std::shared_ptr<std::atomic<bool>> enabled;
  };
  std::mutex mutex;
  std::vector<Sink> sinks;
  std::vector<std::int16_t> silence;

  void attach(GstElement* appsrc, std::shared_ptr<std::atomic<bool>> enabled);
  void detach(GstElement* appsrc);
  ~Impl();
};

// The transformer one side of a transceiver puts its frames through: read by
// the streaming thread for every frame, set and cleared by FrameCryptor.
struct FrameCryptor::Slot {
  std::mutex mutex;
  std::shared_ptr<FrameTransformer> transformer;
  // Without a transformer: frames are dropped rather than passed.
  bool sealed = false;
  std::shared_ptr<FrameTransformer> get();
  bool is_sealed();
};
// Every buffer that leaves `pad` goes through the slot's transformer, if any.
void add_frame_probe(GstPad* pad, const std::shared_ptr<FrameCryptor::Slot>& slot);

struct RtpTransceiver::Impl {
  GstWebRTCRTPTransceiver* transceiver = nullptr;  // owned reference
  MediaKind kind = MediaKind::Audio;
  std::mutex mutex;
  std::shared_ptr<LocalAudioTrack> track;
  std::shared_ptr<RemoteTrack> receiver_track;   // once media arrived
  std::vector<std::string> receiver_stream_ids;  // from the remote msid
  GstElement* send_bin = nullptr;                // owned by the pipeline
  GstElement* appsrc = nullptr;                  // owned by send_bin
  // Encoded frames before the payloader, and after the depayloader.
  std::shared_ptr<FrameCryptor::Slot> send_frames = std::make_shared<FrameCryptor::Slot>();
  std::shared_ptr<FrameCryptor::Slot> receive_frames = std::make_shared<FrameCryptor::Slot>();
  ~Impl();
};

Failure gerror_failure(const char* what, GError* err);

class PeerConnection;
class RemoteTrack;
struct RtcConfiguration;

GstWebRTCRTPTransceiverDirection to_gst(RtpTransceiverDirection d);
std::optional<RtpTransceiverDirection> from_gst(GstWebRTCRTPTransceiverDirection d);

// Consumes an incoming RTP pad: Opus is decoded into the track's audio sink,
// anything else is discarded, so webrtcbin never stalls on it. Opus frames
// pass through `frames` (when given) between depayloader and decoder.
void link_incoming_pad(GstElement* pipeline, GstPad* pad, const std::shared_ptr<RemoteTrack>& track, bool opus,
                       const std::shared_ptr<FrameCryptor::Slot>& frames);

// appsrc ! audioconvert ! audioresample ! opusenc ! rtpopuspay ! capsfilter, in one
// bin with a ghost "src" pad; *appsrc_out receives the appsrc inside it. The
// payloader is named "pay".
Result<GstElement*> make_audio_send_chain(AudioSource::Impl& src, const RtpTransceiverInit& init, guint ssrc,
                                          const std::string& name, GstElement** appsrc_out);
Result<std::shared_ptr<PeerConnection>> create_peer_connection_impl(const RtcConfiguration& config);

}  // namespace tl::rtc
