#include "platform/rtc/peer_connection.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/rtc/gst_internal.hpp"
#include "platform/rtc/sdp_text.hpp"

namespace tl::rtc {

namespace {
// webrtcbin writes no a=max-message-size, which peers read as 64 KiB
// (RFC 8841); the data path relies on 256 KiB messages.
constexpr unsigned kMaxMessageSize = 262144;
constexpr const char* kVideoCaps = "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96";

std::atomic<guint> g_next_ssrc{0x2a000000};
std::atomic<unsigned> g_next_bin{0};

SignalingState from_gst(GstWebRTCSignalingState s) {
  switch (s) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE: return SignalingState::Stable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED: return SignalingState::Closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: return SignalingState::HaveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: return SignalingState::HaveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: return SignalingState::HaveLocalPrAnswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: return SignalingState::HaveRemotePrAnswer;
  }
  return SignalingState::Closed;
}

GstWebRTCSDPType to_gst(SdpType t) {
  switch (t) {
    case SdpType::Offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::PrAnswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::Answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::Rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

SdpType from_gst(GstWebRTCSDPType t) {
  switch (t) {
    case GST_WEBRTC_SDP_TYPE_PRANSWER: return SdpType::PrAnswer;
    case GST_WEBRTC_SDP_TYPE_ANSWER: return SdpType::Answer;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK: return SdpType::Rollback;
    default: return SdpType::Offer;
  }
}

std::optional<SessionDescription> to_description(GstWebRTCSessionDescription* desc) {
  if (!desc) return std::nullopt;
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  SessionDescription out{from_gst(desc->type), text ? text : ""};
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return out;
}

// "turn:host:port?transport=udp" + credentials -> "turn://user:pass@host:port?transport=udp".
std::optional<std::string> ice_uri(const std::string& url, const IceServer& server, bool& is_stun) {
  std::string_view u = url;
  std::string scheme;
  for (const char* s : {"stuns:", "stun:", "turns:", "turn:"}) {
    if (u.substr(0, std::strlen(s)) == s) {
      scheme = std::string(s, std::strlen(s) - 1);
      u.remove_prefix(std::strlen(s));
      break;
    }
  }
  if (scheme.empty()) return std::nullopt;
  if (u.substr(0, 2) == "//") u.remove_prefix(2);
  is_stun = scheme.rfind("stun", 0) == 0;
  if (is_stun) return "stun://" + std::string(u);
  // Servers hand out credentials with ':' '/' '+' '='; the URI needs them escaped.
  gchar* user = g_uri_escape_string(server.username.c_str(), nullptr, FALSE);
  gchar* pass = g_uri_escape_string(server.password.c_str(), nullptr, FALSE);
  std::string out = scheme + "://" + user + ":" + pass + "@" + std::string(u);
  g_free(user);
  g_free(pass);
  return out;
}

}  // namespace

// ---- peer connection -------------------------------------------------------------

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  GstElement* pipeline = nullptr;
  GstElement* webrtcbin = nullptr;
  std::vector<gulong> handlers;
  std::atomic<bool> closed{false};
  std::atomic<bool> drop_host_candidates{false};

  // Made before any signal is connected; the handle takes the receiver.
  async::Queue<PeerConnectionEvent>::Sender events;
  std::optional<async::Queue<PeerConnectionEvent>::Receiver> first_receiver;

  mutable std::mutex trans_mutex;
  std::map<GstWebRTCRTPTransceiver*, std::shared_ptr<RtpTransceiver>> transceivers;
  // webrtcbin names the SDP track after the transceiver object; peers expect our track id.
  std::map<std::string, std::string> track_names;

  std::shared_ptr<RtpTransceiver> wrap(GstWebRTCRTPTransceiver* t, MediaKind kind);
  // What the transceiver now receives, for its owner to read.
  static void note_received(const RtpTransceiver& t, std::shared_ptr<RemoteTrack> track,
                            std::vector<std::string> stream_ids) {
    const auto& impl = t.impl();
    std::lock_guard lock(impl->mutex);
    impl->receiver_track = std::move(track);
    impl->receiver_stream_ids = std::move(stream_ids);
  }
  static std::shared_ptr<FrameCryptor::Slot> receive_frames(const RtpTransceiver& t) {
    return t.impl()->receive_frames;
  }
  Result<void> apply(const RtcConfiguration& config);
  // Our descriptions as Google's WebRTC would write them: track ids and codec names.
  std::string present(std::string sdp) const;
  void close();
  ~Impl() { close(); }
};

using PcBox = WeakBox<PeerConnection::Impl>;

std::shared_ptr<RtpTransceiver> PeerConnection::Impl::wrap(GstWebRTCRTPTransceiver* t, MediaKind kind) {
  std::lock_guard lock(trans_mutex);
  auto it = transceivers.find(t);
  if (it != transceivers.end()) return it->second;
  auto impl = std::make_shared<RtpTransceiver::Impl>();
  impl->transceiver = GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(t));
  impl->kind = kind;
  auto handle = std::make_shared<RtpTransceiver>(impl);
  transceivers.emplace(t, handle);
  return handle;
}

Result<void> PeerConnection::Impl::apply(const RtcConfiguration& config) {
  bool stun_set = false, turn_set = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      bool is_stun = false;
      auto uri = ice_uri(url, server, is_stun);
      if (!uri) {
        log::debug(log::target::libwebrtc, "ignoring ICE server URL with an unknown scheme");
        continue;
      }
      if (is_stun) {
        // webrtcbin takes one STUN server; the first one wins.
        if (!stun_set) g_object_set(webrtcbin, "stun-server", uri->c_str(), nullptr);
        stun_set = true;
      } else if (!turn_set) {
        g_object_set(webrtcbin, "turn-server", uri->c_str(), nullptr);
        turn_set = true;
      } else {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtcbin, "add-turn-server", uri->c_str(), &ok);
      }
    }
  }
  bool relay =
      config.ice_transport_type == IceTransportsType::Relay || config.ice_transport_type == IceTransportsType::None;
  g_object_set(webrtcbin, "ice-transport-policy",
               relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL, nullptr);
  drop_host_candidates = config.ice_transport_type == IceTransportsType::NoHost;
  if (!config.ice_local_addresses.empty()) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
    if (!ice) return fail("webrtcbin has no ICE agent");
    for (const auto& addr : config.ice_local_addresses) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", addr.c_str(), &ok);
      if (!ok) {
        gst_object_unref(ice);
        return fail(fmt::format("ICE agent refused local address {}", addr));
      }
    }
    gst_object_unref(ice);
  }
  return {};
}

namespace {

// The elements made by factory `factory` anywhere inside `pipeline`, each with a reference.
std::vector<GstElement*> elements_of(GstElement* pipeline, std::string_view factory) {
  std::vector<GstElement*> found;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) == factory)
          found.push_back(GST_ELEMENT(gst_object_ref(e)));
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        for (auto* e : found) gst_object_unref(e);
        found.clear();
        gst_iterator_resync(it);
        break;
      default: done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

}  // namespace

std::string PeerConnection::Impl::present(std::string sdp) const {
  std::lock_guard lock(trans_mutex);
  for (const auto& [from, to] : track_names) sdp = sdp_text::rename_track(sdp, from, to);
  return sdp_text::lowercase_opus(sdp);
}

void PeerConnection::Impl::close() {
  if (closed.exchange(true)) return;
  if (!pipeline) return;
  for (gulong h : handlers) g_signal_handler_disconnect(webrtcbin, h);
  handlers.clear();
  {
    std::lock_guard lock(trans_mutex);
    for (auto& [t, handle] : transceivers) {
      std::lock_guard tl(handle->impl()->mutex);
      if (handle->impl()->track && handle->impl()->appsrc)
        handle->impl()->track->source()->impl()->detach(handle->impl()->appsrc);
      handle->impl()->track.reset();
    }
  }
  // Packets stop coming in before the rest shuts down. A bin goes down from
  // its sinks up, so the SCTP decoder would otherwise still take in data for
  // a stream while its pads are deactivated, and GStreamer's decoder aborts
  // the process on a failed assertion when it cannot make a pad for it.
  for (GstElement* source : elements_of(pipeline, "nicesrc")) {
    gst_element_set_state(source, GST_STATE_NULL);
    // Behind the source a queue still holds what it took in, and its own
    // thread would hand that on once the encoder below has closed the
    // association: data for a new stream then meets the same assertion.
    if (GstObject* receive_bin = gst_element_get_parent(source)) {
      for (GstElement* queue : elements_of(GST_ELEMENT(receive_bin), "queue")) {
        gst_element_set_state(queue, GST_STATE_NULL);
        gst_object_unref(queue);
      }
      gst_object_unref(receive_bin);
    }
    gst_object_unref(source);
  }
  // Then the SCTP encoder, before the decoder. The decoder going down drops
  // the pad of every stream, and webrtcbin answers each on its own thread by
  // releasing the encoder's pad for that stream, which resets the stream on
  // the association; meanwhile the decoder's teardown closes that same
  // association's socket on this thread. With the encoder down first, those
  // releases find no pad and no association to touch. Locked, so the
  // pipeline's own state change does not start it again on its way down.
  for (GstElement* encoder : elements_of(pipeline, "sctpenc")) {
    gst_element_set_locked_state(encoder, TRUE);
    gst_element_set_state(encoder, GST_STATE_NULL);
    gst_object_unref(encoder);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  pipeline = nullptr;
  // The owner reads what was queued, then the end of the events.
  events.close();
}

namespace {

void on_ice_candidate(GstElement* bin, guint mline, gchar* candidate, gpointer data) {
  auto self = PcBox::lock(data);
  if (!self) return;
  std::string cand = candidate ? candidate : "";
  // Google's WebRTC never hands out an empty end-of-candidates entry.
  if (cand.empty()) return;
  if (self->drop_host_candidates && cand.find(" typ host") != std::string::npos) return;
  IceCandidate c;
  c.sdp_mline_index = static_cast<int>(mline);
  c.candidate = sdp_text::normalize_candidate(cand);
  // webrtcbin gives only the m-line index; the mid comes from our own description.
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(bin, "local-description", &local, nullptr);
  if (auto d = to_description(local)) {
    auto mids = sdp_text::mids(d->sdp);
    if (mline < mids.size()) c.sdp_mid = mids[mline];
  }
  (void)self->events.push(std::move(c));
}

template <class State>
void notify_state(GstElement* bin, const char* prop, gpointer data, State convert) {
  auto self = PcBox::lock(data);
  if (!self) return;
  gint raw = 0;
  g_object_get(bin, prop, &raw, nullptr);
  (void)self->events.push(convert(raw));
}

void on_conn_state(GstElement* bin, GParamSpec*, gpointer data) {
  notify_state(bin, "connection-state", data, [](gint v) { return static_cast<PeerConnectionState>(v); });
}
void on_ice_conn_state(GstElement* bin, GParamSpec*, gpointer data) {
  notify_state(bin, "ice-connection-state", data, [](gint v) { return static_cast<IceConnectionState>(v); });
}
void on_sig_state(GstElement* bin, GParamSpec*, gpointer data) {
  notify_state(bin, "signaling-state", data, [](gint v) { return from_gst(static_cast<GstWebRTCSignalingState>(v)); });
}

void on_data_channel(GstElement* bin, GstWebRTCDataChannel* channel, gpointer data) {
  auto self = PcBox::lock(data);
  if (!self) return;
  auto impl = DataChannel::Impl::wrap(channel, bin);
  GstWebRTCDataChannelState s;
  g_object_get(channel, "ready-state", &s, nullptr);
  // Handed over already open; the later on-open must not count again.
  if (s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) impl->open_reported = true;
  (void)self->events.push(DataChannelOpened{std::make_shared<DataChannel>(impl)});
}

void on_pad_added(GstElement* bin, GstPad* pad, gpointer data) {
  auto self = PcBox::lock(data);
  if (!self || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(pad, "transceiver", &trans, nullptr);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* st = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  const gchar* media = st ? gst_structure_get_string(st, "media") : nullptr;
  const gchar* enc = st ? gst_structure_get_string(st, "encoding-name") : nullptr;
  MediaKind kind = media && std::string_view(media) == "video" ? MediaKind::Video : MediaKind::Audio;
  bool opus = enc && g_ascii_strcasecmp(enc, "OPUS") == 0;

  std::string mid;
  if (trans) {
    gchar* m = nullptr;
    g_object_get(trans, "mid", &m, nullptr);
    if (m) mid = m;
    g_free(m);
  }
  sdp_text::Msid msid;
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(bin, "remote-description", &remote, nullptr);
  if (auto d = to_description(remote)) msid = sdp_text::msid_of(d->sdp, mid);
  auto track = std::make_shared<RemoteTrack>(msid.track_id.empty() ? "remote-" + mid : msid.track_id, kind);

  TrackEvent ev;
  ev.track = track;
  ev.stream_ids = msid.stream_ids;
  if (trans) {
    ev.transceiver = self->wrap(trans, kind);
    gst_object_unref(trans);
  }
  // A frame cryptor may already wait on the transceiver: none of its frames
  // may reach the decoder untouched.
  link_incoming_pad(self->pipeline, pad, track, opus, ev.transceiver ? self->receive_frames(*ev.transceiver) : nullptr);
  if (caps) gst_caps_unref(caps);
  if (ev.transceiver) self->note_received(*ev.transceiver, track, msid.stream_ids);
  (void)self->events.push(std::move(ev));
}

GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    log::debug(log::target::libwebrtc, "pipeline error from {}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)),
               err ? err->message : "unknown");
    if (err) g_error_free(err);
  }
  // Nobody pops this bus: drop everything so it never grows. A dropped
  // message is the handler's to free; each one holds a reference to the
  // element that posted it, so a leaked message keeps the whole pipeline,
  // its ICE agent and its threads alive.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

// A promise that completes a callback on GStreamer's thread, exactly once:
// with the reply (which may be empty), or with a failure when webrtcbin
// interrupts the promise or drops it unanswered (a pipeline being closed).
using PromiseDone = std::function<void(Result<const GstStructure*>)>;
struct PromiseBox {
  PromiseDone done;
  bool fired = false;
  ~PromiseBox() {
    if (!fired && done) done(fail("peer connection closed before the operation completed"));
  }
};
void promise_changed(GstPromise* promise, gpointer data) {
  CallbackScope scope(data);
  auto* box = static_cast<PromiseBox*>(data);
  box->fired = true;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
    box->done(gst_promise_get_reply(promise));
  else
    box->done(fail("the operation was interrupted"));
}
void promise_free(gpointer data) {
  mark_taken_over(data);
  delete static_cast<PromiseBox*>(data);
}
GstPromise* make_promise(PromiseDone done) {
  auto* box = new PromiseBox{std::move(done)};
  mark_handed_over(box);
  return gst_promise_new_with_change_func(promise_changed, box, promise_free);
}

// The failure a reply carries, if any; create-offer and create-answer always reply with a structure.
std::optional<Failure> reply_error(const Result<const GstStructure*>& reply, const char* what) {
  if (!reply) return Failure::context(what, reply.error());
  if (!*reply) return Failure(std::string(what) + ": empty reply");
  if (gst_structure_has_field(*reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(*reply, "error", G_TYPE_ERROR, &err, nullptr);
    return gerror_failure(what, err);
  }
  return std::nullopt;
}

// libnice's agent as Google's WebRTC behaves, in the two ways its defaults
// differ:
// - Its keepalives are indications nobody answers, so a peer that went away
//   (its host gone, its connection closed) is never noticed: webrtcbin stays
//   Connected and media goes nowhere. Keepalives sent as checks that need an
//   answer fail the ICE component, and so the connection, once the peer stops
//   answering. Consent freshness would do the same, but it is a
//   construct-only option of libnice's agent, which webrtcbin's ICE object
//   makes itself without it.
// - UPnP is on: every agent starts a thread that searches the networks for
//   an Internet gateway by SSDP multicast and asks it to forward our ports.
//   Google's WebRTC never does, and libgssdp 1.6 loses a socket address for
//   every agent that searches, two a room.
Result<void> set_up_ice_agent(GstElement* webrtcbin) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (!ice) return fail("webrtcbin has no ICE agent");
  GObject* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  gst_object_unref(ice);
  if (!agent) return fail("webrtcbin's ICE agent is not libnice's");
  g_object_set(agent, "keepalive-conncheck", TRUE, "upnp", FALSE, nullptr);
  g_object_unref(agent);
  return {};
}

}  // namespace

Result<std::shared_ptr<PeerConnection>> create_peer_connection_impl(const RtcConfiguration& config) {
  auto impl = std::make_shared<PeerConnection::Impl>();
  auto [events, receiver] = async::Queue<PeerConnectionEvent>::create();
  impl->events = std::move(events);
  impl->first_receiver.emplace(std::move(receiver));
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtcbin = gst_element_factory_make("webrtcbin", nullptr);
  if (!impl->pipeline || !impl->webrtcbin) return fail("could not create webrtcbin");
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtcbin);
  GstBus* bus = gst_element_get_bus(impl->pipeline);
  gst_bus_set_sync_handler(bus, on_bus, nullptr, nullptr);
  gst_object_unref(bus);
  g_object_set(impl->webrtcbin, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (auto r = set_up_ice_agent(impl->webrtcbin); !r) return fail(r.error());
  if (auto r = impl->apply(config); !r) return fail(r.error());

  auto connect = [&](const char* sig, GCallback cb) {
    impl->handlers.push_back(
        g_signal_connect_data(impl->webrtcbin, sig, cb, PcBox::make(impl), PcBox::destroy, GConnectFlags(0)));
  };
  connect("on-ice-candidate", G_CALLBACK(on_ice_candidate));
  connect("notify::connection-state", G_CALLBACK(on_conn_state));
  connect("notify::ice-connection-state", G_CALLBACK(on_ice_conn_state));
  connect("notify::signaling-state", G_CALLBACK(on_sig_state));
  connect("on-data-channel", G_CALLBACK(on_data_channel));
  connect("pad-added", G_CALLBACK(on_pad_added));
  // Data channels cannot be made while webrtcbin is in NULL, and frames pushed
  // before PLAYING lose their timestamps: start right away.
  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("could not start the peer connection pipeline");
  return std::make_shared<PeerConnection>(impl);
}

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
  if (impl_->first_receiver) {
    events_ = std::move(*impl_->first_receiver);
    impl_->first_receiver.reset();
  }
}
PeerConnection::~PeerConnection() { impl_->close(); }

bool PeerConnection::can_restart_ice() const { return false; }

void PeerConnection::create_offer(const OfferOptions& options, DescriptionDone done) {
  if (impl_->closed) return done(fail("peer connection is closed"));
  if (options.ice_restart && !can_restart_ice()) return done(fail("ICE restart offers are not supported by webrtcbin"));
  auto want = [&](MediaKind kind) {
    for (auto& t : transceivers())
      if (t->media_type() == kind) return false;
    return true;
  };
  if (options.offer_to_receive_audio && want(MediaKind::Audio))
    (void)add_transceiver(MediaKind::Audio, {RtpTransceiverDirection::RecvOnly, {}, {}, false});
  if (options.offer_to_receive_video && want(MediaKind::Video))
    (void)add_transceiver(MediaKind::Video, {RtpTransceiverDirection::RecvOnly, {}, {}, false});
  std::weak_ptr<Impl> weak = impl_;
  GstPromise* p = make_promise([weak, done](Result<const GstStructure*> reply) {
    if (auto e = reply_error(reply, "create offer failed")) return done(fail(*e));
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(*reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    auto d = to_description(offer);
    if (!d) return done(fail("create offer failed: empty reply"));
    if (auto self = weak.lock()) d->sdp = self->present(std::move(d->sdp));
    done(std::move(*d));
  });
  g_signal_emit_by_name(impl_->webrtcbin, "create-offer", nullptr, p);
  gst_promise_unref(p);
}

void PeerConnection::create_answer(DescriptionDone done) {
  if (impl_->closed) return done(fail("peer connection is closed"));
  std::weak_ptr<Impl> weak = impl_;
  GstPromise* p = make_promise([weak, done](Result<const GstStructure*> reply) {
    if (auto e = reply_error(reply, "create answer failed")) return done(fail(*e));
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    auto d = to_description(answer);
    if (!d) return done(fail("create answer failed: empty reply"));
    if (auto self = weak.lock()) d->sdp = self->present(std::move(d->sdp));
    done(std::move(*d));
  });
  g_signal_emit_by_name(impl_->webrtcbin, "create-answer", nullptr, p);
  gst_promise_unref(p);
}

namespace {
void set_description(PeerConnection::Impl& impl, const char* signal, const SessionDescription& desc,
                     PeerConnection::Done done) {
  if (impl.closed) return done(fail("peer connection is closed"));
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(desc.sdp.data()),
                                   static_cast<guint>(desc.sdp.size()), msg) != GST_SDP_OK) {
    gst_sdp_message_free(msg);
    return done(fail("SessionDescription parse error"));
  }
  GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(to_gst(desc.type), msg);
  GstPromise* p = make_promise([done, signal](Result<const GstStructure*> reply) {
    if (!reply) return done(fail(Failure::context(signal, reply.error())));
    // A successful set replies with nothing at all.
    if (*reply && gst_structure_has_field(*reply, "error")) {
      GError* err = nullptr;
      gst_structure_get(*reply, "error", G_TYPE_ERROR, &err, nullptr);
      return done(fail(gerror_failure(signal, err)));
    }
    done({});
  });
  g_signal_emit_by_name(impl.webrtcbin, signal, d, p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(d);
}
}  // namespace

void PeerConnection::set_local_description(SessionDescription desc, Done done) {
  desc.sdp = sdp_text::with_max_message_size(desc.sdp, kMaxMessageSize);
  set_description(*impl_, "set-local-description", desc, std::move(done));
}

void PeerConnection::set_remote_description(SessionDescription desc, Done done) {
  set_description(*impl_, "set-remote-description", desc, std::move(done));
}

Result<void> PeerConnection::add_ice_candidate(const IceCandidate& candidate) {
  if (impl_->closed) return fail("peer connection is closed");
  std::optional<int> index;
  if (!candidate.sdp_mid.empty()) {
    // webrtcbin 1.22 takes only an m-line index.
    if (auto remote = remote_description()) {
      auto mids = sdp_text::mids(remote->sdp);
      for (std::size_t i = 0; i < mids.size(); ++i)
        if (mids[i] == candidate.sdp_mid) index = static_cast<int>(i);
    }
  }
  if (!index) index = candidate.sdp_mline_index;
  if (!index || *index < 0) return fail("ICE candidate names no known media section");
  std::string text = candidate.candidate.rfind("a=", 0) == 0 ? candidate.candidate.substr(2) : candidate.candidate;
  g_signal_emit_by_name(impl_->webrtcbin, "add-ice-candidate", static_cast<guint>(*index), text.c_str());
  return {};
}

Result<void> PeerConnection::set_configuration(const RtcConfiguration& config) {
  if (impl_->closed) return fail("peer connection is closed");
  return impl_->apply(config);
}

namespace {
std::optional<SessionDescription> read_description(GstElement* bin, const char* prop) {
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(bin, prop, &d, nullptr);
  return to_description(d);
}
}  // namespace

std::optional<SessionDescription> PeerConnection::local_description() const {
  if (impl_->closed) return std::nullopt;
  return read_description(impl_->webrtcbin, "local-description");
}
std::optional<SessionDescription> PeerConnection::remote_description() const {
  if (impl_->closed) return std::nullopt;
  return read_description(impl_->webrtcbin, "remote-description");
}
std::optional<SessionDescription> PeerConnection::current_remote_description() const {
  if (impl_->closed) return std::nullopt;
  return read_description(impl_->webrtcbin, "current-remote-description");
}

PeerConnectionState PeerConnection::connection_state() const {
  if (impl_->closed) return PeerConnectionState::Closed;
  gint s = 0;
  g_object_get(impl_->webrtcbin, "connection-state", &s, nullptr);
  return static_cast<PeerConnectionState>(s);
}
IceConnectionState PeerConnection::ice_connection_state() const {
  if (impl_->closed) return IceConnectionState::Closed;
  gint s = 0;
  g_object_get(impl_->webrtcbin, "ice-connection-state", &s, nullptr);
  return static_cast<IceConnectionState>(s);
}
IceGatheringState PeerConnection::ice_gathering_state() const {
  if (impl_->closed) return IceGatheringState::Complete;
  gint s = 0;
  g_object_get(impl_->webrtcbin, "ice-gathering-state", &s, nullptr);
  return static_cast<IceGatheringState>(s);
}
SignalingState PeerConnection::signaling_state() const {
  if (impl_->closed) return SignalingState::Closed;
  GstWebRTCSignalingState s;
  g_object_get(impl_->webrtcbin, "signaling-state", &s, nullptr);
  return from_gst(s);
}

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label,
                                                                         const DataChannelInit& init) {
  if (impl_->closed) return fail("peer connection is closed");
  GstStructure* opts =
      gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN, init.ordered, "negotiated", G_TYPE_BOOLEAN,
                        init.negotiated, "protocol", G_TYPE_STRING, init.protocol.c_str(), nullptr);
  if (init.max_retransmits) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, *init.max_retransmits, nullptr);
  if (init.max_packet_life_time_ms)
    gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT, *init.max_packet_life_time_ms, nullptr);
  if (init.id) gst_structure_set(opts, "id", G_TYPE_INT, *init.id, nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(impl_->webrtcbin, "create-data-channel", label.c_str(), opts, &channel);
  gst_structure_free(opts);
  if (!channel) return fail(fmt::format("could not create data channel '{}'", label));
  auto impl = DataChannel::Impl::wrap(channel, impl_->webrtcbin);
  gst_object_unref(channel);
  return std::make_shared<DataChannel>(impl);
}

Result<std::shared_ptr<RtpTransceiver>> PeerConnection::add_transceiver(MediaKind kind,
                                                                        const RtpTransceiverInit& init) {
  if (impl_->closed) return fail("peer connection is closed");
  GstCaps* caps = gst_caps_from_string(kind == MediaKind::Audio ? kOpusCaps : kVideoCaps);
  GstWebRTCRTPTransceiver* t = nullptr;
  g_signal_emit_by_name(impl_->webrtcbin, "add-transceiver", to_gst(init.direction), caps, &t);
  gst_caps_unref(caps);
  if (!t) return fail("could not add transceiver");
  auto handle = impl_->wrap(t, kind);
  gst_object_unref(t);
  return handle;
}

Result<std::shared_ptr<RtpTransceiver>> PeerConnection::add_transceiver(std::shared_ptr<LocalAudioTrack> track,
                                                                        const RtpTransceiverInit& init) {
  if (impl_->closed) return fail("peer connection is closed");
  if (!track || !track->source()) return fail("no track to send");
  auto& src = *track->source()->impl();
  guint ssrc = g_next_ssrc++;
  unsigned n = g_next_bin++;

  GstElement* appsrc = nullptr;
  auto made = make_audio_send_chain(src, init, ssrc, fmt::format("tl-send-{}", n), &appsrc);
  if (!made) return fail(made.error());
  GstElement* bin = *made;
  gst_bin_add(GST_BIN(impl_->pipeline), bin);

  GstPad* sinkpad = gst_element_request_pad_simple(impl_->webrtcbin, "sink_%u");
  if (!sinkpad) {
    gst_bin_remove(GST_BIN(impl_->pipeline), bin);
    return fail("webrtcbin refused a new send pad");
  }
  std::string stream = init.stream_ids.empty() ? track->id() : init.stream_ids.front();
  g_object_set(sinkpad, "msid", stream.c_str(), nullptr);
  GstPad* binsrc = gst_element_get_static_pad(bin, "src");
  GstPadLinkReturn link = gst_pad_link(binsrc, sinkpad);
  gst_object_unref(binsrc);
  GstWebRTCRTPTransceiver* t = nullptr;
  g_object_get(sinkpad, "transceiver", &t, nullptr);
  gst_object_unref(sinkpad);
  if (link != GST_PAD_LINK_OK || !t) {
    if (t) gst_object_unref(t);
    return fail("could not link the audio send chain");
  }
  g_object_set(t, "direction", to_gst(init.direction), nullptr);
  gchar* tname = gst_object_get_name(GST_OBJECT(t));
  {
    std::lock_guard lock(impl_->trans_mutex);
    impl_->track_names[tname] = track->id();
  }
  g_free(tname);
  auto handle = impl_->wrap(t, MediaKind::Audio);
  gst_object_unref(t);
  // Sealed before the source is attached below: not one frame can pass first.
  {
    std::lock_guard lock(handle->impl()->send_frames->mutex);
    handle->impl()->send_frames->sealed = init.sealed_frames;
  }
  if (GstElement* pay = gst_bin_get_by_name(GST_BIN(bin), "pay")) {
    GstPad* pay_sink = gst_element_get_static_pad(pay, "sink");
    add_frame_probe(pay_sink, handle->impl()->send_frames);
    gst_object_unref(pay_sink);
    gst_object_unref(pay);
  }
  gst_element_sync_state_with_parent(bin);
  {
    std::lock_guard lock(handle->impl()->mutex);
    handle->impl()->track = track;
    handle->impl()->send_bin = bin;
    handle->impl()->appsrc = appsrc;
  }
  src.attach(appsrc, track->enabled_flag());
  return handle;
}

Result<void> PeerConnection::remove_track(const std::shared_ptr<RtpTransceiver>& transceiver) {
  if (!transceiver) return fail("no transceiver");
  auto& t = *transceiver->impl();
  std::lock_guard lock(t.mutex);
  if (t.track && t.appsrc) t.track->source()->impl()->detach(t.appsrc);
  t.track.reset();
  g_object_set(t.transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
  return {};
}

std::vector<std::shared_ptr<RtpTransceiver>> PeerConnection::transceivers() const {
  std::vector<std::shared_ptr<RtpTransceiver>> out;
  if (impl_->closed) return out;
  for (guint i = 0;; ++i) {
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(impl_->webrtcbin, "get-transceiver", gint(i), &t);
    if (!t) break;
    GstWebRTCKind k = GST_WEBRTC_KIND_UNKNOWN;
    g_object_get(t, "kind", &k, nullptr);
    out.push_back(impl_->wrap(t, k == GST_WEBRTC_KIND_VIDEO ? MediaKind::Video : MediaKind::Audio));
    gst_object_unref(t);
  }
  return out;
}

void PeerConnection::close() { impl_->close(); }

}  // namespace tl::rtc
