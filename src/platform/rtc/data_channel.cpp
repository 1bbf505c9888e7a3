#include "platform/rtc/data_channel.hpp"

#include <fmt/format.h>

#include "platform/rtc/gst_internal.hpp"

namespace tl::rtc {

namespace {

using Box = WeakBox<DataChannel::Impl>;

DataChannelState from_gst(GstWebRTCDataChannelState s) {
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::Closed;
    default: return DataChannelState::Connecting;
  }
}

void on_open(GstWebRTCDataChannel*, gpointer data) {
  if (auto self = Box::lock(data)) self->report_state(DataChannelState::Open);
}
void on_close(GstWebRTCDataChannel*, gpointer data) {
  if (auto self = Box::lock(data)) self->report_state(DataChannelState::Closed);
}
void on_state_notify(GObject* obj, GParamSpec*, gpointer data) {
  auto self = Box::lock(data);
  if (!self) return;
  GstWebRTCDataChannelState s;
  g_object_get(obj, "ready-state", &s, nullptr);
  // open and closed have their own signals; report only the passage through closing.
  if (s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) self->report_state(DataChannelState::Closing);
}
// GStreamer's buffer is only lent for the call: the message is copied here.
void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto self = Box::lock(data);
  if (!self) return;
  gsize size = 0;
  const auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
  DataChannelMessage m;
  if (p != nullptr) m.data.assign(p, p + size);
  m.binary = true;
  (void)self->events.push(std::move(m));
}
void on_string(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  auto self = Box::lock(data);
  if (!self) return;
  std::string_view s = str ? str : "";
  DataChannelMessage m;
  m.data.assign(s.begin(), s.end());
  m.binary = false;
  (void)self->events.push(std::move(m));
}
void on_low(GstWebRTCDataChannel*, gpointer data) {
  if (auto self = Box::lock(data)) self->poll_sent();
}

gboolean poll_tick(gpointer data) {
  CallbackScope scope(data);
  auto* weak = static_cast<std::weak_ptr<DataChannel::Impl>*>(data);
  auto self = weak->lock();
  if (!self) return G_SOURCE_REMOVE;
  self->poll_sent();
  std::lock_guard lock(self->accounting);
  if (self->reported < self->handed_over) return G_SOURCE_CONTINUE;
  if (self->poll) {
    g_source_unref(self->poll);
    self->poll = nullptr;
  }
  return G_SOURCE_REMOVE;
}
void free_weak(gpointer data) {
  mark_taken_over(data);
  delete static_cast<std::weak_ptr<DataChannel::Impl>*>(data);
}

}  // namespace

std::shared_ptr<DataChannel::Impl> DataChannel::Impl::wrap(GstWebRTCDataChannel* channel, GstElement* webrtcbin) {
  auto impl = std::make_shared<Impl>();
  auto [events, receiver] = async::Queue<DataChannelEvent>::create();
  impl->events = std::move(events);
  impl->first_receiver.emplace(std::move(receiver));
  impl->channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
  impl->loop = acquire_layer_loop();
  impl->webrtcbin = webrtcbin ? GST_ELEMENT(gst_object_ref(webrtcbin)) : nullptr;
  impl->connect_signals();
  return impl;
}

void DataChannel::Impl::connect_signals() {
  auto self = shared_from_this();
  auto connect = [&](const char* sig, GCallback cb) {
    handlers.push_back(g_signal_connect_data(channel, sig, cb, Box::make(self), Box::destroy, GConnectFlags(0)));
  };
  connect("on-open", G_CALLBACK(on_open));
  connect("on-close", G_CALLBACK(on_close));
  connect("notify::ready-state", G_CALLBACK(on_state_notify));
  connect("on-message-data", G_CALLBACK(on_data));
  connect("on-message-string", G_CALLBACK(on_string));
  connect("on-buffered-amount-low", G_CALLBACK(on_low));
  g_object_set(channel, "buffered-amount-low-threshold", static_cast<guint64>(16384), nullptr);
}

void DataChannel::Impl::report_state(DataChannelState s) {
  // webrtcbin reports "open" twice for channels the remote side made: once by
  // handing them over already open, once more through on-open.
  if (s == DataChannelState::Open && open_reported.exchange(true)) return;
  if (s == DataChannelState::Closed && closed_reported.exchange(true)) return;
  (void)events.push(s);
}

void DataChannel::Impl::poll_sent() {
  guint64 buffered = 0;
  g_object_get(channel, "buffered-amount", &buffered, nullptr);
  std::uint64_t delta = 0;
  {
    std::lock_guard lock(accounting);
    std::uint64_t sent = handed_over > buffered ? handed_over - buffered : 0;
    if (sent > reported) {
      delta = sent - reported;
      reported = sent;
    }
  }
  if (delta == 0) return;
  (void)events.push(DataChannelSent{delta});
}

void DataChannel::Impl::schedule_poll() {
  GMainContext* ctx = loop->context;
  std::lock_guard lock(accounting);
  if (poll) return;
  poll = g_timeout_source_new(2);
  auto* weak = new std::weak_ptr<Impl>(weak_from_this());
  mark_handed_over(weak);
  g_source_set_callback(poll, poll_tick, weak, free_weak);
  g_source_attach(poll, ctx);
}

void DataChannel::Impl::detach() {
  for (gulong h : handlers) g_signal_handler_disconnect(channel, h);
  handlers.clear();
  std::lock_guard lock(accounting);
  if (poll) {
    g_source_destroy(poll);
    g_source_unref(poll);
    poll = nullptr;
  }
}

DataChannel::Impl::~Impl() {
  if (channel) {
    detach();
    gst_object_unref(channel);
  }
  if (webrtcbin) gst_object_unref(webrtcbin);
}

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
  // One handle per channel takes the receiver made with it.
  if (impl_->first_receiver) {
    events_ = std::move(*impl_->first_receiver);
    impl_->first_receiver.reset();
  }
}
DataChannel::~DataChannel() = default;

std::string DataChannel::label() const {
  gchar* l = nullptr;
  g_object_get(impl_->channel, "label", &l, nullptr);
  std::string s = l ? l : "";
  g_free(l);
  return s;
}
int DataChannel::id() const {
  gint id = -1;
  g_object_get(impl_->channel, "id", &id, nullptr);
  return id;
}
bool DataChannel::ordered() const {
  gboolean o = TRUE;
  g_object_get(impl_->channel, "ordered", &o, nullptr);
  return o;
}
std::optional<int> DataChannel::max_retransmits() const {
  gint r = -1;
  g_object_get(impl_->channel, "max-retransmits", &r, nullptr);
  if (r < 0) return std::nullopt;
  return r;
}
DataChannelState DataChannel::state() const {
  GstWebRTCDataChannelState s;
  g_object_get(impl_->channel, "ready-state", &s, nullptr);
  return from_gst(s);
}
std::uint64_t DataChannel::buffered_amount() const {
  guint64 b = 0;
  g_object_get(impl_->channel, "buffered-amount", &b, nullptr);
  return b;
}
std::uint64_t DataChannel::max_message_size() const {
  guint64 size = 65536;  // RFC 8841: the default when the peer states none
  GstWebRTCSCTPTransport* sctp = nullptr;
  if (impl_->webrtcbin) g_object_get(impl_->webrtcbin, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    g_object_get(sctp, "max-message-size", &size, nullptr);
    gst_object_unref(sctp);
  }
  return size;
}

namespace {
// Every refused send reads the same to callers, as with Google's WebRTC; the
// reason stays in the chain for the log.
constexpr const char* kRefused = "failed to send data, dc not open? send buffer is full ?";
}  // namespace

Result<void> DataChannel::send(std::span<const std::uint8_t> data, bool binary) {
  if (state() != DataChannelState::Open) return fail(kRefused);
  std::uint64_t limit = max_message_size();
  // RFC 8841: a max-message-size of 0 means no limit.
  if (limit != 0 && data.size() > limit)
    return fail(Failure::context(
        kRefused, fmt::format("message of {} bytes exceeds the channel's limit of {} bytes", data.size(), limit)));
  GError* err = nullptr;
  gboolean ok;
  {
    // Count before handing over, so a report can never outrun the sends.
    std::lock_guard lock(impl_->accounting);
    impl_->handed_over += data.size();
  }
  if (binary) {
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    ok = gst_webrtc_data_channel_send_data_full(impl_->channel, bytes, &err);
    g_bytes_unref(bytes);
  } else {
    std::string s(reinterpret_cast<const char*>(data.data()), data.size());
    ok = gst_webrtc_data_channel_send_string_full(impl_->channel, s.c_str(), &err);
  }
  if (!ok) {
    std::lock_guard lock(impl_->accounting);
    impl_->handed_over -= data.size();
    return fail(gerror_failure(kRefused, err));
  }
  impl_->schedule_poll();
  return {};
}

void DataChannel::close() { gst_webrtc_data_channel_close(impl_->channel); }

}  // namespace tl::rtc
