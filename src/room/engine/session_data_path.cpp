#include "room/engine/session_data_path.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/overloaded.hpp"
#include "platform/async/next_or_stop.hpp"
#include "platform/async/race.hpp"
#include "platform/async/timer.hpp"

namespace tl::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

class RtcOutgoingChannel final : public OutgoingChannel {
 public:
  explicit RtcOutgoingChannel(std::shared_ptr<rtc::DataChannel> dc) : dc_(std::move(dc)) {}
  Result<void> send(std::span<const std::uint8_t> data) override { return dc_->send(data, true); }

 private:
  std::shared_ptr<rtc::DataChannel> dc_;
};

std::optional<DataPacketKind> kind_of(std::string_view label) {
  if (label == "_lossy") return DataPacketKind::Lossy;
  if (label == "_reliable") return DataPacketKind::Reliable;
  return std::nullopt;
}

bool valid_sid(const std::string& sid) { return sid.size() > 2 && sid.starts_with("PA_"); }

// Moves the value of a packet into the encrypted payload's same field; false
// for the values that always travel in the clear.
bool move_into_payload(livekit::DataPacket& packet, livekit::EncryptedPacketPayload& out) {
  using V = livekit::DataPacket;
  switch (packet.value_case()) {
    case V::kUser: out.mutable_user()->Swap(packet.mutable_user()); return true;
    case V::kChatMessage: out.mutable_chat_message()->Swap(packet.mutable_chat_message()); return true;
    case V::kRpcRequest: out.mutable_rpc_request()->Swap(packet.mutable_rpc_request()); return true;
    case V::kRpcAck: out.mutable_rpc_ack()->Swap(packet.mutable_rpc_ack()); return true;
    case V::kRpcResponse: out.mutable_rpc_response()->Swap(packet.mutable_rpc_response()); return true;
    case V::kStreamHeader: out.mutable_stream_header()->Swap(packet.mutable_stream_header()); return true;
    case V::kStreamChunk: out.mutable_stream_chunk()->Swap(packet.mutable_stream_chunk()); return true;
    case V::kStreamTrailer: out.mutable_stream_trailer()->Swap(packet.mutable_stream_trailer()); return true;
    default: return false;
  }
}

// The decrypted payload as the packet's value; false when it has none.
bool move_from_payload(livekit::EncryptedPacketPayload& in, livekit::DataPacket& packet) {
  using P = livekit::EncryptedPacketPayload;
  switch (in.value_case()) {
    case P::kUser: packet.mutable_user()->Swap(in.mutable_user()); return true;
    case P::kChatMessage: packet.mutable_chat_message()->Swap(in.mutable_chat_message()); return true;
    case P::kRpcRequest: packet.mutable_rpc_request()->Swap(in.mutable_rpc_request()); return true;
    case P::kRpcAck: packet.mutable_rpc_ack()->Swap(in.mutable_rpc_ack()); return true;
    case P::kRpcResponse: packet.mutable_rpc_response()->Swap(in.mutable_rpc_response()); return true;
    case P::kStreamHeader: packet.mutable_stream_header()->Swap(in.mutable_stream_header()); return true;
    case P::kStreamChunk: packet.mutable_stream_chunk()->Swap(in.mutable_stream_chunk()); return true;
    case P::kStreamTrailer: packet.mutable_stream_trailer()->Swap(in.mutable_stream_trailer()); return true;
    default: return false;
  }
}

events::Data user_data_event(DataPacketKind kind, std::optional<std::string> sender_sid, const std::string& identity,
                             livekit::UserPacket& user, std::int32_t encryption_type) {
  events::Data e;
  if (sender_sid) {
    e.participant_sid = std::move(sender_sid);
  } else if (valid_sid(user.participant_sid())) {
    e.participant_sid = user.participant_sid();
  }
  e.participant_identity = identity;
  e.payload.assign(user.payload().begin(), user.payload().end());
  if (user.has_topic()) e.topic = user.topic();
  e.kind = kind;
  e.encryption_type = encryption_type;
  return e;
}

events::RpcResponse rpc_response_event(const livekit::RpcResponse& r) {
  events::RpcResponse e;
  e.request_id = r.request_id();
  auto error = [](std::string message) {
    livekit::RpcError err;
    err.set_code(1500);
    err.set_message(std::move(message));
    return std::make_shared<const livekit::RpcError>(std::move(err));
  };
  switch (r.value_case()) {
    case livekit::RpcResponse::kPayload: e.payload = r.payload(); break;
    case livekit::RpcResponse::kError: e.error = std::make_shared<const livekit::RpcError>(r.error()); break;
    case livekit::RpcResponse::kCompressedPayload: e.error = error("Compressed RPC responses are not supported"); break;
    default: e.error = error("RPC response carried no value"); break;
  }
  return e;
}

std::string byte_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// What the channel pump and publish_data post, built outside the coroutines
// (see docs/coroutine-temporaries.md).
void post_message(const async::Queue<RtcEvent>::Sender& q, rtc::DataChannelMessage& m, DataPacketKind kind) {
  (void)q.push(rtc_events::Data{std::move(m.data), m.binary, kind});
}
void post_sent(const async::Queue<RtcEvent>::Sender& q, std::uint64_t bytes, DataPacketKind kind) {
  (void)q.push(rtc_events::DataChannelBufferedAmountChange{bytes, kind});
}
void post_data_track_packet(const async::Queue<SessionEvent>::Sender& q, const std::vector<std::uint8_t>& data) {
  auto bytes = std::make_shared<const std::string>(byte_string(data));
  (void)q.push(events::RemoteDataTrackInput{signal::ReceivedPacket{std::move(bytes)}});
}
// The writer's task: it owns the writer, so nothing else touches it.
asio::awaitable<void> data_channel_task(async::Queue<DataChannelEvent>::Receiver events, DataChannelWriter writer,
                                        async::CancelToken stop) {
  while (auto event = co_await async::next_or_stop(events, stop)) writer.handle(std::move(*event));
  log::debug(log::target::rtc_session, "closing data_channel_task");
}

bool post_publish(const async::Queue<DataChannelEvent>::Sender& q, livekit::DataPacket& packet, DataPacketKind kind,
                  PublishReply::Sender reply) {
  return q.push(dc_events::PublishData{std::move(packet), kind, std::move(reply)}).has_value();
}

}  // namespace

SessionDataPath::SessionDataPath(asio::any_io_executor owner, std::shared_ptr<E2eeManager> e2ee, WallClock wall_clock)
    : owner_(owner),
      e2ee_(std::move(e2ee)),
      numbers_(std::make_shared<DataPathNumbers>(owner)),
      reliable_seen_(std::chrono::seconds(30), std::move(wall_clock)) {}

Result<std::vector<std::shared_ptr<rtc::DataChannel>>> SessionDataPath::create_channels(rtc::PeerConnection& pc) {
  std::vector<std::shared_ptr<rtc::DataChannel>> out;
  rtc::DataChannelInit reliable;
  reliable.ordered = true;
  rtc::DataChannelInit lossy;
  lossy.ordered = false;
  lossy.max_retransmits = 0;
  for (auto [label, init] :
       {std::pair{"_reliable", reliable}, std::pair{"_lossy", lossy}, std::pair{"_data_track", lossy}}) {
    auto dc = pc.create_data_channel(label, init);
    if (!dc) return std::unexpected(std::move(dc.error()));
    out.push_back(std::move(*dc));
  }
  return out;
}

void SessionDataPath::set_publisher_channels(std::vector<std::shared_ptr<rtc::DataChannel>> channels) {
  publisher_channels_ = std::move(channels);
}

void SessionDataPath::start(async::TaskGroup& tasks, async::Queue<SessionEvent>::Sender session_events,
                            async::Queue<RtcEvent>::Sender rtc_events, OwnChannelState on_own_state) {
  tasks_ = &tasks;
  session_events_ = std::move(session_events);
  rtc_events_ = std::move(rtc_events);
  on_own_state_ = std::move(on_own_state);
  auto [dc_tx, dc_rx] = async::Queue<DataChannelEvent>::create();
  writer_events_ = dc_tx;
  auto lossy = publisher_channel("_lossy");
  auto reliable = publisher_channel("_reliable");
  DataChannelWriter writer(std::make_shared<RtcOutgoingChannel>(*lossy),
                           std::make_shared<RtcOutgoingChannel>(*reliable), dc_tx, numbers_);
  tasks.spawn("data_channel_task", data_channel_task(std::move(dc_rx), std::move(writer), tasks.stop_token()));

  auto data_track = *publisher_channel("_data_track");
  auto [sender, state] =
      DataChannelSender::create(std::make_shared<RtcOutgoingChannel>(data_track), data_track->label(),
                                DataChannelSender::kByteLimit, tasks.executor());
  data_track_sender_ = sender;
  tasks.spawn("dc_sender_task", dc_sender_task(std::move(sender), std::move(state), tasks.stop_token()));
  for (const auto& dc : publisher_channels_) start_channel_pump(dc, true);
}

bool SessionDataPath::post(DataChannelEvent event) { return writer_events_.push(std::move(event)).has_value(); }

bool SessionDataPath::post_retry_reliable(std::uint32_t last_sequence) {
  return post(dc_events::RetryReliable{last_sequence, DataPacketKind::Reliable});
}

void SessionDataPath::start_channel_pump(std::shared_ptr<rtc::DataChannel> channel, bool own) {
  auto pump = [](OwnChannelState on_own_state, std::shared_ptr<rtc::DataChannel> dc, bool own,
                 async::Queue<RtcEvent>::Sender rtc_tx, std::weak_ptr<DataChannelSender> data_track_sender,
                 async::Queue<SessionEvent>::Sender session_events, async::CancelToken stop) -> asio::awaitable<void> {
    auto rx = dc->events();
    std::string label = dc->label();
    auto kind = kind_of(label);
    dc.reset();
    while (auto event = co_await async::next_or_stop(rx, stop)) {
      std::visit(Overloaded{
                     [&](rtc::DataChannelState state) {
                       if (own && on_own_state) on_own_state(label, state);
                     },
                     [&](rtc::DataChannelMessage& message) {
                       if (kind) {
                         post_message(rtc_tx, message, *kind);
                       } else if (label == "_data_track") {
                         if (!message.binary) {
                           log::error(log::target::rtc_session, "Received non-binary message");
                           return;
                         }
                         post_data_track_packet(session_events, message.data);
                       }
                     },
                     [&](const rtc::DataChannelSent& sent) {
                       if (kind) {
                         post_sent(rtc_tx, sent.bytes, *kind);
                       } else if (own && label == "_data_track") {
                         if (auto sender = data_track_sender.lock()) sender->report_sent(sent.bytes);
                       }
                     },
                 },
                 *event);
    }
  };
  tasks_->spawn(own ? "publisher_channel_events" : "server_channel_events",
                pump(own ? on_own_state_ : OwnChannelState{}, std::move(channel), own, rtc_events_, data_track_sender_,
                     session_events_, tasks_->stop_token()));
}

bool SessionDataPath::add_server_channel(std::shared_ptr<rtc::DataChannel> channel) {
  std::string label = channel->label();
  if (label != "_data_track" && label != "_reliable" && label != "_lossy") return false;
  owner_.check("SessionDataPath::add_server_channel");
  start_channel_pump(channel, false);
  if (label == "_data_track") {
    server_data_track_ = std::move(channel);
  } else if (label == "_reliable") {
    server_reliable_ = std::move(channel);
  } else {
    server_lossy_ = std::move(channel);
  }
  return true;
}

std::optional<std::shared_ptr<rtc::DataChannel>> SessionDataPath::publisher_channel(std::string_view label) const {
  for (const auto& dc : publisher_channels_) {
    if (dc->label() == label) return dc;
  }
  return std::nullopt;
}

std::shared_ptr<rtc::DataChannel> SessionDataPath::channel(SignalTarget target, DataPacketKind kind) const {
  if (target == SignalTarget::Publisher) {
    return publisher_channel(kind == DataPacketKind::Lossy ? "_lossy" : "_reliable").value_or(nullptr);
  }
  owner_.check("SessionDataPath::channel");
  return kind == DataPacketKind::Lossy ? server_lossy_ : server_reliable_;
}

SessionDataPath::DedupMap& SessionDataPath::reliable_seen() {
  owner_.check("SessionDataPath::reliable_seen");
  return reliable_seen_;
}

void SessionDataPath::queue_data_track_frame(DataTrackPackets frame) {
  const std::size_t count = frame.size();
  auto evicted = data_track_sender_->queue_frame(std::move(frame));
  if (!evicted) return;
  std::size_t bytes = 0;
  for (const auto& p : *evicted) bytes += p ? p->size() : 0;
  log::trace(log::target::rtc_session,
             "evicted oldest queued data-track frame ({} packets / {} total bytes) in favor of newer {}-packet frame",
             evicted->size(), bytes, count);
}

asio::awaitable<EngineResult<>> SessionDataPath::send(livekit::DataPacket packet, DataPacketKind kind,
                                                      std::string identity) {
  if (e2ee_ && e2ee_->data_packet_encryption()) {
    livekit::EncryptedPacketPayload payload;
    if (move_into_payload(packet, payload)) {
      std::string encoded = payload.SerializeAsString();
      std::uint32_t key_index = e2ee_->key_index().value_or(0);
      auto encrypted = e2ee_->encrypt_data(
          std::span(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()), identity, key_index);
      if (!encrypted)
        co_return std::unexpected(
            EngineError::internal("Failed to encrypt data packet: " + encrypted.error().message()));
      auto* out = packet.mutable_encrypted_packet();
      out->set_encryption_type(static_cast<livekit::Encryption::Type>(e2ee_->encryption_type()));
      out->set_iv(byte_string(encrypted->iv));
      out->set_key_index(encrypted->key_index);
      out->set_encrypted_value(byte_string(encrypted->data));
    }
  }
  auto [reply_tx, reply_rx] = PublishReply::create();
  if (!post_publish(writer_events_, packet, kind, std::move(reply_tx))) {
    co_return std::unexpected(EngineError::internal("Failed to enqueue publish packet request: queue closed"));
  }
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(EngineError::internal("failed to receive data from dc_task: reply dropped"));
  co_return std::move(*reply);
}

// ---- incoming ----

EngineResult<> SessionDataPath::receive(rtc_events::Data message) {
  if (!message.binary) return std::unexpected(EngineError::internal("text messages aren't supported"));
  livekit::DataPacket packet;
  if (!packet.ParseFromArray(message.data.data(), static_cast<int>(message.data.size()))) {
    return std::unexpected(EngineError::internal("failed to decode data packet: invalid protobuf encoding"));
  }
  if (message.kind == DataPacketKind::Reliable && !dedup_reliable_packet(packet)) return {};
  if (packet.value_case() == livekit::DataPacket::VALUE_NOT_SET) return {};
  std::optional<std::string> sender;
  if (valid_sid(packet.participant_sid())) sender = packet.participant_sid();
  std::string identity = packet.participant_identity();
  handle_data_packet(message.kind, std::move(sender), identity, std::move(packet), 0);
  return {};
}

bool SessionDataPath::dedup_reliable_packet(const livekit::DataPacket& packet) {
  const std::uint32_t sequence = packet.sequence();
  const std::string& sid = packet.participant_sid();
  if (sequence == 0 || sid.empty()) return true;
  owner_.check("SessionDataPath::dedup_reliable_packet");
  if (auto last = reliable_seen_.live(sid, reliable_seen_.now()); last && *last >= sequence) {
    log::warn(log::target::rtc_session, "Ignoring duplicate/out-of-order reliable data message");
    return false;
  }
  auto now = reliable_seen_.now();
  if (now < reliable_seen_.last_sweep()) {
    log::error(log::target::ttl_map, "System clock anomaly detected");
    return true;
  }
  std::chrono::duration<double> since = now - reliable_seen_.last_sweep();
  std::chrono::duration<double> half = std::chrono::duration<double>(reliable_seen_.ttl()) / 2.0;
  if (since > half) {
    reliable_seen_.remove_expired(now);
    reliable_seen_.set_last_sweep(now);
  }
  reliable_seen_.set(sid, sequence, now);
  return true;
}

void SessionDataPath::handle_data_packet(DataPacketKind kind, std::optional<std::string> sender_sid,
                                         const std::string& identity, livekit::DataPacket packet,
                                         std::int32_t encryption_type) {
  using V = livekit::DataPacket;
  switch (packet.value_case()) {
    case V::kUser:
      emit(user_data_event(kind, std::move(sender_sid), identity, *packet.mutable_user(), encryption_type));
      return;
    case V::kChatMessage:
      emit(events::ChatMessage{identity, std::make_shared<const livekit::ChatMessage>(packet.chat_message())});
      return;
    case V::kTranscription: {
      const auto& t = packet.transcription();
      std::vector<Proto<livekit::TranscriptionSegment>> segments;
      for (const auto& s : t.segments()) segments.push_back(std::make_shared<const livekit::TranscriptionSegment>(s));
      emit(events::Transcription{t.transcribed_participant_identity(), t.track_id(), std::move(segments)});
      return;
    }
    case V::kSipDtmf: {
      const auto& d = packet.sip_dtmf();
      std::optional<std::string> digit;
      if (!d.digit().empty()) digit = d.digit();
      emit(events::SipDTMF{identity, d.code(), std::move(digit)});
      return;
    }
    case V::kRpcRequest: {
      const auto& r = packet.rpc_request();
      emit(events::RpcRequest{identity, r.id(), r.method(), r.payload(),
                              std::chrono::milliseconds(r.response_timeout_ms()), r.version()});
      return;
    }
    case V::kRpcAck: emit(events::RpcAck{packet.rpc_ack().request_id()}); return;
    case V::kRpcResponse: emit(rpc_response_event(packet.rpc_response())); return;
    case V::kStreamHeader:
      emit(events::DataStreamHeader{std::make_shared<const livekit::DataStream_Header>(packet.stream_header()),
                                    identity, encryption_type});
      return;
    case V::kStreamChunk:
      emit(events::DataStreamChunk{std::make_shared<const livekit::DataStream_Chunk>(packet.stream_chunk()), identity,
                                   encryption_type});
      return;
    case V::kStreamTrailer:
      emit(events::DataStreamTrailer{std::make_shared<const livekit::DataStream_Trailer>(packet.stream_trailer()),
                                     identity, encryption_type});
      return;
    case V::kEncryptedPacket:
      handle_encrypted_packet(kind, std::move(sender_sid), identity, packet.encrypted_packet());
      return;
    default:
      // Speaker updates and metrics are not ours to report.
      return;
  }
}

void SessionDataPath::handle_encrypted_packet(DataPacketKind kind, std::optional<std::string> sender_sid,
                                              const std::string& identity, const livekit::EncryptedPacket& enc) {
  if (!e2ee_) {
    log::warn(log::target::rtc_session, "Received encrypted data packet but E2EE is not enabled");
    return;
  }
  std::int32_t type = static_cast<std::int32_t>(enc.encryption_type());
  if (type < 0 || type > 2) type = 0;
  const auto& value = enc.encrypted_value();
  const auto& iv = enc.iv();
  auto plain = e2ee_->handle_encrypted_data(
      std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(iv.data()), iv.size()), enc.key_index(), identity);
  if (!plain) {
    log::warn(log::target::rtc_session, "Failed to decrypt data packet from {}", identity);
    return;
  }
  livekit::EncryptedPacketPayload payload;
  if (!payload.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    log::warn(log::target::rtc_session, "Failed to decode decrypted payload: invalid protobuf encoding");
    return;
  }
  livekit::DataPacket inner;
  if (!move_from_payload(payload, inner)) {
    log::warn(log::target::rtc_session, "Failed to decrypt encrypted payload");
    return;
  }
  handle_data_packet(kind, std::move(sender_sid), identity, std::move(inner), type);
}

void SessionDataPath::emit(SessionEvent event) {
  if (!session_events_.push(std::move(event)))
    log::error(log::target::rtc_session, "failed to emit incoming data packet: queue closed");
}

}  // namespace tl::engine
