#include "room/engine/rtc_session.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <charconv>

#include <fmt/format.h>

#include "base/input_limits.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/overloaded.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/next_or_stop.hpp"
#include "platform/async/race.hpp"
#include "platform/async/run_on.hpp"
#include "platform/async/timer.hpp"
#include "platform/rtc/sdp_text.hpp"
#include "platform/signal/signal_render.hpp"
#include "room/engine/event_fold.hpp"
#include "room/engine/lk_runtime.hpp"
#include "room/engine/rtc_calls.hpp"
#include "room/engine/sdp_munging.hpp"

namespace tl::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::string join_flood_text() {
  return fmt::format("the server sent more than the session holds unread ({} events or {} MiB)",
                     limits::signal_backlog_messages, limits::signal_backlog_bytes >> 20);
}
// How long a closing session gives its tasks before aborting them.
constexpr auto kTaskStopLimit = 2000ms;

}  // namespace

std::uint64_t negotiated_max_message_size(std::string_view sdp) {
  constexpr std::uint64_t kLimit = 64000;
  auto value = rtc::sdp_text::attribute(sdp, "max-message-size");
  if (!value) return kLimit;
  if (value->starts_with('+')) value->remove_prefix(1);
  std::uint64_t n = 0;
  if (value->empty() || value->find_first_not_of("0123456789") != std::string_view::npos) return kLimit;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc{} || end != value->data() + value->size()) return kLimit;
  return std::min(n, kLimit);
}

namespace {
template <class Response>
rtc::RtcConfiguration rtc_config_from(const Response& join, const rtc::RtcConfiguration& caller) {
  rtc::RtcConfiguration config = caller;
  if (config.ice_servers.empty()) {
    for (const auto& s : join.ice_servers()) {
      rtc::IceServer server;
      server.urls.assign(s.urls().begin(), s.urls().end());
      server.username = s.username();
      server.password = s.credential();
      config.ice_servers.push_back(std::move(server));
    }
  }
  if (join.has_client_configuration() && static_cast<int>(join.client_configuration().force_relay()) == 2) {
    config.ice_transport_type = rtc::IceTransportsType::Relay;
  }
  config.enable_sctp_snap = true;
  return config;
}
}  // namespace

rtc::RtcConfiguration rtc_config_from_join(const livekit::JoinResponse& join, const rtc::RtcConfiguration& caller) {
  return rtc_config_from(join, caller);
}

rtc::RtcConfiguration rtc_config_from_reconnect(const livekit::ReconnectResponse& response,
                                                const rtc::RtcConfiguration& caller) {
  return rtc_config_from(response, caller);
}

std::optional<std::pair<std::string, std::string>> local_participant_ids(const livekit::JoinResponse& join) {
  if (!join.has_participant()) return std::nullopt;
  const auto& p = join.participant();
  if (p.sid().size() < 3 || !p.sid().starts_with("PA_")) return std::nullopt;
  return std::pair{p.sid(), p.identity()};
}

RtcSession::RtcSession(asio::any_io_executor exec, EngineOptions options, std::shared_ptr<E2eeManager> e2ee)
    : exec_(exec),
      options_(std::move(options)),
      e2ee_(std::move(e2ee)),
      data_path_(exec, e2ee_, options_.wall_clock),
      owner_(exec),
      tasks_(exec, async::TaskGroup::Strands::shared),
      closer_(exec, async::TaskGroup::Strands::shared),
      negotiation_(std::make_shared<PublisherNegotiation>(tasks_, exec, options_.negotiation_debounce,
                                                          options_.answer_timeout)) {}

RtcSession::~RtcSession() = default;

EngineResult<> RtcSession::add_recvonly_transceivers(rtc::PeerConnection& pc, std::uint32_t audios,
                                                     std::uint32_t videos) {
  rtc::RtpTransceiverInit init;
  init.direction = rtc::RtpTransceiverDirection::RecvOnly;
  for (auto [kind, count] : {std::pair{rtc::MediaKind::Audio, audios}, std::pair{rtc::MediaKind::Video, videos}}) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (auto t = pc.add_transceiver(kind, init); !t) return std::unexpected(EngineError::rtc(std::move(t.error())));
    }
  }
  return {};
}

asio::awaitable<EngineResult<RtcSession::Connected>> RtcSession::connect(std::string url, std::string token,
                                                                         EngineOptions options,
                                                                         std::shared_ptr<LkRuntime> runtime,
                                                                         std::shared_ptr<E2eeManager> e2ee) {
  auto exec = co_await asio::this_coro::executor;
  options.rtc_config.enable_sctp_snap = true;
  auto session = std::make_shared<RtcSession>(exec, options, std::move(e2ee));
  std::function<std::size_t(const SessionEvent&)> weigh = [](const SessionEvent& e) { return held_bytes(e); };
  auto [events_tx, events_rx] = async::Queue<SessionEvent>::create(std::move(weigh));
  session->session_events_ = events_tx;

  std::exception_ptr escaped;
  EngineResult<Connected> result = std::unexpected(EngineError::internal("connect did not finish"));
  try {
    auto r = co_await session->connect_steps(std::move(url), std::move(token), std::move(runtime));
    if (r) {
      result = Connected{session, std::move(*r), std::move(events_rx)};
      co_return result;
    }
    result = std::unexpected(std::move(r.error()));
  } catch (...) {
    escaped = std::current_exception();
  }
  const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::reset_cancellation_state();
  co_await session->close_after_failed_connect(escaped, cancelled);
  co_return result;
}

asio::awaitable<void> RtcSession::close_after_failed_connect(std::exception_ptr escaped, bool cancelled) {
  // Nothing of a failed or cancelled connect keeps running. The close needed
  // a clean cancellation state, which forgot the caller's cancellation: a
  // step that ended it with an error instead of throwing would otherwise
  // read as a plain failure, and the engine would try again.
  co_await close(DisconnectReason::ClientInitiated);
  if (escaped) std::rethrow_exception(escaped);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

// Single peer connection mode offers the publisher inside the join request,
// so the connection exists before the join. No offer when it cannot be made:
// the join then goes without one.
asio::awaitable<EngineResult<std::optional<livekit::SessionDescription>>> RtcSession::join_offer(
    std::shared_ptr<rtc::PeerConnectionFactory> factory) {
  auto pc = factory->create_peer_connection(options_.rtc_config);
  if (!pc) co_return std::unexpected(EngineError::rtc(std::move(pc.error())));
  publisher_ = std::make_shared<PeerTransport>(*pc, SignalTarget::Publisher, true);
  auto channels = SessionDataPath::create_channels(**pc);
  if (!channels) co_return std::unexpected(EngineError::rtc(std::move(channels.error())));
  data_path_.set_publisher_channels(std::move(*channels));
  if (auto r = add_recvonly_transceivers(**pc, 3, 3); !r) co_return std::unexpected(std::move(r.error()));
  auto offer = co_await create_offer(*pc, rtc::OfferOptions{});
  if (!offer) {
    log::warn(log::target::rtc_session, "failed to create initial publisher offer: {}", offer.error().full());
    co_return std::optional<livekit::SessionDescription>{};
  }
  std::string munged = munge_inactive_to_recvonly(offer->sdp);
  if (munged != offer->sdp) {
    if (auto parsed = rtc::SessionDescription::parse(offer->type, munged)) *offer = std::move(*parsed);
  }
  publisher_->state().pending_local_offer = *offer;
  livekit::SessionDescription sd;
  sd.set_type("offer");
  sd.set_sdp(offer->sdp);
  sd.set_id(0);
  co_return std::optional{std::move(sd)};
}

EngineResult<> RtcSession::create_transports(rtc::PeerConnectionFactory& factory) {
  if (!publisher_) {
    auto pc = factory.create_peer_connection(options_.rtc_config);
    if (!pc) return std::unexpected(EngineError::rtc(std::move(pc.error())));
    publisher_ = std::make_shared<PeerTransport>(*pc, SignalTarget::Publisher, single_pc_mode_);
    auto channels = SessionDataPath::create_channels(**pc);
    if (!channels) return std::unexpected(EngineError::rtc(std::move(channels.error())));
    data_path_.set_publisher_channels(std::move(*channels));
  } else {
    // The server may have refused single peer connection mode: the offer of
    // the join is then never answered.
    if (!single_pc_mode_) publisher_->state().pending_local_offer.reset();
    if (auto r = publisher_->peer_connection()->set_configuration(options_.rtc_config); !r)
      return std::unexpected(EngineError::rtc(std::move(r.error())));
  }
  if (!single_pc_mode_) {
    auto pc = factory.create_peer_connection(options_.rtc_config);
    if (!pc) return std::unexpected(EngineError::rtc(std::move(pc.error())));
    subscriber_ = std::make_shared<PeerTransport>(*pc, SignalTarget::Subscriber, false);
  }
  return {};
}

asio::awaitable<EngineResult<livekit::JoinResponse>> RtcSession::connect_steps(std::string url, std::string token,
                                                                               std::shared_ptr<LkRuntime> runtime) {
  owner_.check("RtcSession::connect_steps");
  auto factory = runtime->pc_factory();
  if (!factory) co_return std::unexpected(EngineError::rtc(factory.error()));

  std::optional<livekit::SessionDescription> initial_offer;
  if (options_.signal_options.single_peer_connection) {
    auto offer = co_await join_offer(*factory);
    if (!offer) co_return std::unexpected(std::move(offer.error()));
    initial_offer = std::move(*offer);
  }

  auto joined = co_await signal::SignalClient::connect(exec_, std::move(url), std::move(token), options_.signal_options,
                                                       initial_offer);
  if (!joined) co_return std::unexpected(EngineError::signal(std::move(joined.error())));
  signal_client_ = joined->client;
  livekit::JoinResponse join = std::move(joined->join);
  signal::SignalEvents signal_events = std::move(joined->events);
  log::debug(log::target::rtc_session, "received JoinResponse: {}", signal::render(join));

  subscriber_primary_ = join.subscriber_primary();
  single_pc_mode_ = signal_client_->single_pc_mode();
  auto ids = local_participant_ids(join);
  if (!ids) co_return std::unexpected(EngineError::internal("Join response missing participant info"));
  participant_sid_ = ids->first;
  participant_identity_ = ids->second;

  if (auto remote = signal::remote_input_from_join(join)) {
    send_session_event(events::RemoteDataTrackInput{std::move(*remote)});
  }

  auto [rtc_tx, rtc_rx] = async::Queue<RtcEvent>::create();
  rtc_events_ = rtc_tx;
  caller_rtc_config_ = options_.rtc_config;
  options_.rtc_config = rtc_config_from_join(join, options_.rtc_config);

  const bool initial_offer_sent = publisher_ && single_pc_mode_ && initial_offer.has_value();
  if (auto r = create_transports(**factory); !r) co_return std::unexpected(std::move(r.error()));
  negotiation_->attach(publisher_, join.fast_publish());

  publisher_->set_offer_handler([tx = rtc_tx](const rtc::SessionDescription& offer) {
    (void)tx.push(rtc_events::Offer{offer, SignalTarget::Publisher});
  });
  auto self = shared_from_this();
  start_pc_pump(publisher_, rtc_tx);
  if (subscriber_) start_pc_pump(subscriber_, rtc_tx);
  data_path_.start(tasks_, session_events_, rtc_tx,
                   [weak = weak_from_this()](const std::string& label, rtc::DataChannelState state) {
                     if (auto self = weak.lock()) self->on_publisher_dc_state_change(label, state);
                   });
  tasks_.spawn("signal_task", self->signal_task(std::move(signal_events)));
  tasks_.spawn("rtc_session_task", self->rtc_session_task(std::move(rtc_rx)));

  if (initial_offer_sent) {
    negotiation_->mark_published();
  } else if (single_pc_mode_ || negotiation_->fast_publish() || !subscriber_primary_) {
    publisher_negotiation_needed();
  }
  co_return join;
}

void RtcSession::start_pc_pump(const std::shared_ptr<PeerTransport>& transport, async::Queue<RtcEvent>::Sender rtc_tx) {
  auto pump = [](std::shared_ptr<RtcSession> self, std::shared_ptr<rtc::PeerConnection> pc, SignalTarget target,
                 async::Queue<RtcEvent>::Sender tx) -> asio::awaitable<void> {
    auto rx = pc->events();
    pc.reset();
    while (auto event = co_await async::next_or_stop(rx, self->tasks_.stop_token())) {
      std::visit(
          Overloaded{
              [&](rtc::IceCandidate& e) {
                (void)tx.push(rtc_events::IceCandidate{std::move(e), target});
              },
              [&](rtc::PeerConnectionState e) {
                (void)tx.push(rtc_events::ConnectionChange{e, target});
              },
              [&](rtc::DataChannelOpened& e) {
                (void)tx.push(rtc_events::DataChannel{std::move(e.channel), target});
              },
              [&](rtc::TrackEvent& e) {
                (void)tx.push(
                    rtc_events::Track{std::move(e.stream_ids), std::move(e.track), std::move(e.transceiver), target});
              },
              [](const rtc::IceCandidateError& e) {
                log::debug(
                    log::target::rtc_events,
                    "IceCandidateError {{ address: {:?}, port: {}, url: {:?}, error_code: {}, error_text: {:?} }}",
                    e.address, e.port, e.url, e.error_code, e.error_text);
              },
              // The connection state alone decides readiness and failure.
              [](rtc::IceConnectionState) {},
              [](rtc::SignalingState) {},
          },
          *event);
    }
  };
  std::string name = transport->target() == SignalTarget::Publisher ? "publisher_events" : "subscriber_events";
  tasks_.spawn(std::move(name),
               pump(shared_from_this(), transport->peer_connection(), transport->target(), std::move(rtc_tx)));
}

void RtcSession::on_publisher_dc_state_change(const std::string& label, rtc::DataChannelState state) {
  if (state != rtc::DataChannelState::Closed) return;
  owner_.check("RtcSession::on_publisher_dc_state_change");
  if (closed() || disconnect_requested_) return;
  if (!publisher_->is_connected()) return;
  log::error(log::target::rtc_session, "publisher data channel '{}' closed unexpectedly", label);
}

asio::awaitable<void> RtcSession::close(DisconnectReason reason) {
  auto on_owner = [](std::shared_ptr<RtcSession> self, DisconnectReason r) -> asio::awaitable<void> {
    co_await self->close_on_owner(r);
  };
  co_await async::run_on(exec_, on_owner(shared_from_this(), reason));
}

asio::awaitable<void> RtcSession::close_on_owner(DisconnectReason reason) {
  owner_.check("RtcSession::close");
  auto finished = close_done_.prepare();
  const bool first = !std::exchange(close_taken_, true);
  // A close left half done keeps the publisher sending and the signalling
  // pinging, so no caller's cancellation may stop it: it runs as a task of
  // its own and callers only wait for it.
  if (first && !closer_.spawn("session_close", close_steps(shared_from_this(), reason))) {
    co_await close_steps(shared_from_this(), reason);
  }
  if (close_finished_) co_return;
  co_await close_done_.notified(finished);
}

asio::awaitable<void> RtcSession::close_steps([[maybe_unused]] std::shared_ptr<RtcSession> self,
                                              DisconnectReason reason) {
  owner_.check("RtcSession::close_steps");
  negotiation_->stop();
  co_await tasks_.close(kTaskStopLimit);
  closed_ = true;
  state_notify_.notify_waiters();
  if (publisher_) publisher_->close();
  if (subscriber_) subscriber_->close();
  if (signal_client_) {
    livekit::SignalRequest leave =
        signal::leave_request(static_cast<livekit::DisconnectReason>(static_cast<int>(reason)));
    co_await signal_client_->send(std::move(leave));
    co_await signal_client_->close();
  }
  close_finished_ = true;
  close_done_.notify_waiters();
}

asio::awaitable<EngineResult<>> RtcSession::wait_pc_connection(std::chrono::milliseconds limit,
                                                               std::string_view severed) {
  auto on_owner = [](std::shared_ptr<RtcSession> self, std::chrono::milliseconds limit,
                     std::string severed) -> asio::awaitable<EngineResult<>> {
    co_return co_await self->wait_pc_connection_on_owner(limit, severed);
  };
  co_return co_await async::run_on(exec_, on_owner(shared_from_this(), limit, std::string(severed)));
}

asio::awaitable<EngineResult<>> RtcSession::wait_pc_connection_on_owner(std::chrono::milliseconds limit,
                                                                        std::string_view severed) {
  auto wait = [](std::shared_ptr<RtcSession> self, std::string_view severed) -> asio::awaitable<EngineResult<>> {
    for (;;) {
      self->owner_.check("RtcSession::wait_pc_connection");
      auto ticket = self->state_notify_.prepare();
      if (self->closed()) co_return std::unexpected(EngineError::connection("closed"));
      if (self->flooded_ || (self->signal_client_ && self->signal_client_->overflowed()))
        co_return std::unexpected(EngineError::connection(join_flood_text()));
      if (!severed.empty() && self->signal_client_ && !self->signal_client_->has_stream())
        co_return std::unexpected(EngineError::connection(std::string(severed)));
      bool primary_ready = true;
      if (!self->single_pc_mode_ && self->subscriber_primary_ && self->subscriber_) {
        primary_ready = self->subscriber_->is_connected();
      }
      bool publisher_ready =
          self->publisher_->is_connected() || (!self->single_pc_mode_ && !self->publisher_negotiated());
      if (primary_ready && publisher_ready) co_return EngineResult<>{};
      co_await async::race(self->state_notify_.notified(ticket), async::sleep(50ms));
    }
  };
  auto r = co_await async::with_timeout(limit, wait(shared_from_this(), severed));
  if (!r) co_return std::unexpected(EngineError::connection("wait_pc_connection timed out"));
  co_return std::move(*r);
}

asio::awaitable<EngineResult<>> RtcSession::ensure_publisher_connected(std::shared_ptr<rtc::DataChannel> channel) {
  auto on_owner = [](std::shared_ptr<RtcSession> self,
                     std::shared_ptr<rtc::DataChannel> dc) -> asio::awaitable<EngineResult<>> {
    co_return co_await self->publisher_connected_on_owner(std::move(dc));
  };
  co_return co_await async::run_on_owner(exec_, on_owner(shared_from_this(), std::move(channel)));
}

asio::awaitable<EngineResult<>> RtcSession::publisher_connected_on_owner(std::shared_ptr<rtc::DataChannel> channel) {
  if (!publisher_negotiated()) publisher_negotiation_needed();
  if (channel->state() == rtc::DataChannelState::Open) co_return EngineResult<>{};
  auto check = [](std::shared_ptr<RtcSession> self,
                  std::shared_ptr<rtc::DataChannel> dc) -> asio::awaitable<EngineResult<>> {
    for (;;) {
      if (self->publisher_->is_connected() && dc->state() == rtc::DataChannelState::Open) co_return EngineResult<>{};
      if (self->closed()) co_return std::unexpected(EngineError::connection("closed"));
      co_await async::sleep(50ms);
    }
  };
  auto checking = check(shared_from_this(), std::move(channel));
  auto r = co_await async::with_timeout(options_.publisher_ready_timeout, std::move(checking));
  if (!r) {
    auto error = EngineError::connection("could not establish publisher connection: timeout");
    log::error(log::target::rtc_session, "{}", error.text());
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(*r);
}

asio::awaitable<EngineResult<>> RtcSession::publish_data(livekit::DataPacket packet, DataPacketKind kind,
                                                         bool keep_participant_fields) {
  auto channel = data_path_.channel(SignalTarget::Publisher, kind);
  if (!channel) co_return std::unexpected(EngineError::internal("publisher data channel missing"));
  auto connected = co_await ensure_publisher_connected(channel);
  if (!connected) co_return connected;
  if (!keep_participant_fields) {
    packet.set_participant_identity(participant_identity_);
    packet.set_participant_sid(participant_sid_);
  }
  std::string identity = participant_identity_;
  co_return co_await data_path_.send(std::move(packet), kind, std::move(identity));
}

void RtcSession::publisher_negotiation_needed() {
  if (owner_.on_owner()) {
    negotiation_->needed();
    return;
  }
  // A request made elsewhere (a caller's data packet) is handed to the owner.
  asio::post(exec_, [self = shared_from_this()] { self->negotiation_->needed(); });
}

void RtcSession::send_session_event(SessionEvent event) {
  // Until the engine reads the queue (all through the join), or while it
  // reads slower than the server sends, a server can fill it at will: once
  // the engine is that far behind, what a later event supersedes is folded
  // into it, and past the bound even so the session ends. The close itself always goes through.
  const bool close = std::holds_alternative<events::Close>(event);
  const bool folded =
      !close && session_events_.fold_back(
                    event, [](SessionEvent& queued, SessionEvent& next) { return fold_superseded(queued, next); },
                    limits::signal_fold_backlog);
  const bool over = folded ? session_events_.load() > limits::signal_backlog_bytes
                           : session_events_.queued() >= limits::signal_backlog_messages ||
                                 session_events_.load() + held_bytes(event) > limits::signal_backlog_bytes;
  if (!close && over) {
    owner_.check("RtcSession::send_session_event");
    if (!std::exchange(flooded_, true)) {
      log::warn(log::target::rtc_session, "session ended: {}", join_flood_text());
      state_notify_.notify_waiters();
      // A joined session is replaced by a full restart; a joining one fails
      // its readiness wait.
      (void)session_events_.push(
          events::Close{join_flood_text(), DisconnectReason::UnknownReason, LeaveAction::Reconnect, false});
    }
    return;
  }
  if (!folded) (void)session_events_.push(std::move(event));
}

void RtcSession::emit_close(std::string source, DisconnectReason reason, LeaveAction action, bool retry_now) {
  owner_.check("RtcSession::emit_close");
  if (action == LeaveAction::Disconnect) disconnect_requested_ = true;
  send_session_event(events::Close{std::move(source), reason, action, retry_now});
}

asio::awaitable<void> RtcSession::send_request(livekit::SignalRequest request) {
  co_await signal_client_->send(std::move(request));
}

void RtcSession::add_pending_track(std::string cid, TrackInfoSlot::Sender slot) {
  owner_.check("RtcSession::add_pending_track");
  pending_tracks_.insert_or_assign(std::move(cid), std::move(slot));
}

bool RtcSession::try_add_pending_track(const std::string& cid, TrackInfoSlot::Sender& slot) {
  owner_.check("RtcSession::try_add_pending_track");
  return pending_tracks_.try_emplace(cid, std::move(slot)).second;
}

void RtcSession::remove_pending_track(const std::string& cid) {
  owner_.check("RtcSession::remove_pending_track");
  pending_tracks_.erase(cid);
}

void RtcSession::add_pending_request(std::uint32_t request_id, RequestSlot::Sender slot) {
  owner_.check("RtcSession::add_pending_request");
  pending_requests_.insert_or_assign(request_id, std::move(slot));
}

std::map<std::string, std::string> RtcSession::mid_track_ids() const {
  owner_.check("RtcSession::mid_track_ids");
  return mid_track_ids_;
}

}  // namespace tl::engine
