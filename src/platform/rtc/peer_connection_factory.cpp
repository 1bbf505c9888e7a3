#include "platform/rtc/peer_connection_factory.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/keep_until_exit.hpp"
#include "platform/os/random_uuid.hpp"
#include "platform/rtc/gst_internal.hpp"
#include "platform/rtc/gstreamer.hpp"

namespace tl::rtc {

namespace {

// Elements a publishing and subscribing peer connection needs.
constexpr const char* kElements[] = {"webrtcbin", "appsrc",  "appsink",    "audioconvert", "audioresample",
                                     "opusenc",   "opusdec", "rtpopuspay", "rtpopusdepay", "capsfilter",
                                     "fakesink",  "queue",   "dtlsdec",    "sctpdec",      "sctpenc"};

// GStreamer's SCTP elements share one usrsctp stack, started with the first
// association of the process and finished with the last. Finishing fails
// while a closed association is still being freed, and the next start then
// re-initialises the stack's lists, locks and timer thread under the live
// ones; even a clean restart leaves usrsctp's iterator thread stopped. One
// idle association, held for the process's life, keeps the stack started
// exactly once. It uses the one association id webrtcbin never draws
// (it picks from 0..65534), makes no socket and runs no thread of its own.
Result<> hold_sctp_stack() {
  GstElement* dec = gst_element_factory_make("sctpdec", "tl-sctp-stack");
  if (!dec) return {};
  g_object_set(dec, "sctp-association-id", 65535u, nullptr);
  if (gst_element_set_state(dec, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(dec, GST_STATE_NULL);
    gst_object_unref(dec);
  }
  // Otherwise never released.
  return {};
}

const LibraryDriver& sctp_stack_library() {
  static const auto* driver =
      new LibraryDriver{Library::sctp_stack, "GStreamer's SCTP stack", &hold_sctp_stack, {}, {&gstreamer_library()}};
  return *driver;
}

}  // namespace

LayerLoop::LayerLoop() {
  context = g_main_context_new();
  loop = g_main_loop_new(context, FALSE);
  thread = std::thread([ctx = context, l = loop] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(l);
    g_main_context_pop_thread_default(ctx);
  });
}

LayerLoop::~LayerLoop() {
  // Quit from inside the loop: a quit issued before the thread has entered
  // g_main_loop_run would be forgotten and the join would never return.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  g_source_attach(quit, context);
  g_source_unref(quit);
  // The last user may let go from a timer on this very thread.
  if (thread.get_id() == std::this_thread::get_id()) {
    g_main_loop_quit(loop);
    thread.detach();
  } else {
    thread.join();
  }
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

std::shared_ptr<LayerLoop> acquire_layer_loop() {
  static std::mutex mutex;
  static std::weak_ptr<LayerLoop> live;
  std::lock_guard lock(mutex);
  if (auto l = live.lock()) return l;
  auto l = std::make_shared<LayerLoop>();
  live = l;
  return l;
}

struct PeerConnectionFactory::Impl {
  LibraryUse gstreamer;
  FactoryOptions options;
  std::shared_ptr<LayerLoop> loop;
  std::thread warmup;
  std::shared_ptr<std::atomic<bool>> warmed = std::make_shared<std::atomic<bool>>(false);
  std::mutex sctp_mutex;
  LibraryUse sctp;  // from the first peer connection on

  ~Impl() {
    if (!warmup.joinable()) return;
    if (warmed->load()) {
      warmup.join();
      return;
    }
    // On a loaded machine the certificate and the plugins take seconds; a
    // factory dropped meanwhile (the agent stops) does not wait for them.
    keep_until_exit(std::move(warmup), warmed);
  }
};

Result<std::shared_ptr<PeerConnectionFactory>> PeerConnectionFactory::create(const FactoryOptions& options) {
  auto gstreamer = use_gstreamer();
  if (!gstreamer) return fail(std::move(gstreamer.error()));
  for (const char* name : kElements) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f) return fail(fmt::format("GStreamer element '{}' is missing", name));
    gst_object_unref(f);
  }
  auto impl = std::make_unique<Impl>();
  impl->gstreamer = std::move(*gstreamer);
  impl->options = options;
  impl->loop = acquire_layer_loop();
  // The DTLS certificate is generated once per process, the first time a DTLS
  // element is made, and costs 150-480 ms; the plugins a session's elements
  // come from load the first time one of them is made. Pay both now, off the
  // caller's path, instead of inside the first offer and the first session.
  impl->warmup = std::thread([warmed = impl->warmed] {
    // Its own use: the thread may outlive the factory.
    auto gstreamer = use_gstreamer();
    for (const char* name :
         {"dtlsdec", "webrtcbin", "rtpbin", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec", "srtpenc", "srtpdec",
          "sctpenc", "opusenc", "opusdec", "rtpopuspay", "rtpopusdepay", "appsrc", "audioconvert", "audioresample"}) {
      if (GstElement* e = gst_element_factory_make(name, nullptr)) gst_object_unref(gst_object_ref_sink(e));
    }
    warmed->store(true);
  });
  return std::make_shared<PeerConnectionFactory>(std::move(impl));
}

PeerConnectionFactory::PeerConnectionFactory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PeerConnectionFactory::~PeerConnectionFactory() = default;

const FactoryOptions& PeerConnectionFactory::options() const { return impl_->options; }

Result<std::shared_ptr<PeerConnection>> PeerConnectionFactory::create_peer_connection(const RtcConfiguration& config) {
  // With the first peer connection, not the factory: usrsctp's timer thread
  // ticks every 10 ms from then on, and a factory may be held idle for long.
  {
    std::lock_guard lock(impl_->sctp_mutex);
    if (!impl_->sctp) {
      if (auto sctp = ProcessLibraries::process().acquire(sctp_stack_library())) impl_->sctp = std::move(*sctp);
    }
  }
  return create_peer_connection_impl(config);
}

std::shared_ptr<LocalAudioTrack> PeerConnectionFactory::create_audio_track(const std::string& id,
                                                                           std::shared_ptr<AudioSource> source) {
  return std::make_shared<LocalAudioTrack>(id, std::move(source));
}

std::string create_random_uuid() { return os::random_uuid_v4(); }

Failure gerror_failure(const char* what, GError* err) {
  if (!err) return Failure(what);
  Failure f = Failure::context(what, std::string(err->message ? err->message : "unknown"));
  g_error_free(err);
  return f;
}

// ---- plain values ------------------------------------------------------------

std::string_view name(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::New: return "New";
    case PeerConnectionState::Connecting: return "Connecting";
    case PeerConnectionState::Connected: return "Connected";
    case PeerConnectionState::Disconnected: return "Disconnected";
    case PeerConnectionState::Failed: return "Failed";
    case PeerConnectionState::Closed: return "Closed";
  }
  return "Unknown";
}

std::string_view name(SignalingState s) {
  switch (s) {
    case SignalingState::Stable: return "Stable";
    case SignalingState::HaveLocalOffer: return "HaveLocalOffer";
    case SignalingState::HaveLocalPrAnswer: return "HaveLocalPrAnswer";
    case SignalingState::HaveRemoteOffer: return "HaveRemoteOffer";
    case SignalingState::HaveRemotePrAnswer: return "HaveRemotePrAnswer";
    case SignalingState::Closed: return "Closed";
  }
  return "Unknown";
}

std::string_view name(DataChannelState s) {
  switch (s) {
    case DataChannelState::Connecting: return "connecting";
    case DataChannelState::Open: return "open";
    case DataChannelState::Closing: return "closing";
    case DataChannelState::Closed: return "closed";
  }
  return "unknown";
}

std::string_view name(SdpType t) {
  switch (t) {
    case SdpType::Offer: return "offer";
    case SdpType::PrAnswer: return "pranswer";
    case SdpType::Answer: return "answer";
    case SdpType::Rollback: return "rollback";
  }
  return "unknown";
}

Result<SessionDescription> SessionDescription::parse(SdpType type, std::string sdp) {
  if (sdp.empty()) return fail("SessionDescription parse error: empty SDP");
  auto gstreamer = use_gstreamer();
  if (!gstreamer) return fail(Failure::context("SessionDescription parse error", std::move(gstreamer.error())));
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  GstSDPResult r =
      gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()), msg);
  // GStreamer's parser is lenient: insist on the lines every description has.
  bool ok = r == GST_SDP_OK && gst_sdp_message_get_version(msg) != nullptr &&
            gst_sdp_message_get_origin(msg) != nullptr && gst_sdp_message_get_origin(msg)->sess_id != nullptr;
  if (ok) {
    for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
      const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
      if (!m->media || !m->proto || gst_sdp_media_formats_len(m) == 0) ok = false;
    }
  }
  gst_sdp_message_free(msg);
  if (!ok) return fail("SessionDescription parse error: malformed SDP");
  return SessionDescription{type, std::move(sdp)};
}

}  // namespace tl::rtc
