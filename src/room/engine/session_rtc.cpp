// What the session does with each report of its peer connections.

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/overloaded.hpp"
#include "platform/async/next_or_stop.hpp"
#include "room/engine/ice_candidate_json.hpp"
#include "room/engine/reported_task.hpp"
#include "room/engine/rtc_session.hpp"

namespace tl::engine {

namespace asio = boost::asio;

std::string debug_text(const RtcEvent& event) {
  return std::visit(
      Overloaded{
          [](const rtc_events::IceCandidate& e) {
            return fmt::format("IceCandidate {{ ice_candidate: {:?}, target: {} }}", e.candidate.candidate,
                               name(e.target));
          },
          [](const rtc_events::ConnectionChange& e) {
            return fmt::format("ConnectionChange {{ state: {}, target: {} }}", rtc::name(e.state), name(e.target));
          },
          [](const rtc_events::DataChannel& e) {
            return fmt::format("DataChannel {{ label: {:?}, target: {} }}", e.channel->label(), name(e.target));
          },
          [](const rtc_events::Offer& e) {
            return fmt::format("Offer {{ sdp: {} bytes, target: {} }}", e.offer.sdp.size(), name(e.target));
          },
          [](const rtc_events::Track& e) {
            return fmt::format("Track {{ streams: {}, track: {:?}, target: {} }}", e.stream_ids.size(),
                               e.track ? e.track->id() : std::string(), name(e.target));
          },
          [](const rtc_events::Data& e) {
            return fmt::format("Data {{ data: {} bytes, binary: {}, kind: {} }}", e.data.size(), e.binary,
                               name(e.kind));
          },
          [](const rtc_events::DataChannelBufferedAmountChange& e) {
            return fmt::format("DataChannelBufferedAmountChange {{ sent: {}, kind: {} }}", e.sent, name(e.kind));
          },
      },
      event);
}

std::string debug_text(const rtc::IceCandidate& c) {
  std::string index = c.sdp_mline_index ? fmt::format("Some({})", *c.sdp_mline_index) : "None";
  return fmt::format("IceCandidate {{ sdp_mid: {:?}, sdp_mline_index: {}, candidate: {:?} }}", c.sdp_mid, index,
                     c.candidate);
}

std::string debug_text(const rtc::SessionDescription& d) {
  return fmt::format("SessionDescription {{ type: {}, sdp: {:?} }}", rtc::name(d.type), d.sdp);
}

void RtcSession::synthesize_media_tracks(const std::shared_ptr<rtc::PeerConnection>& pc) {
  owner_.check("RtcSession::synthesize_media_tracks");
  struct Found {
    std::shared_ptr<rtc::RemoteTrack> track;
    std::shared_ptr<rtc::RtpTransceiver> transceiver;
  };
  std::map<std::pair<std::string, std::string>, Found> found;
  for (const auto& t : pc->transceivers()) {
    auto mid = t->mid();
    auto track = t->receiver_track();
    if (!mid || !track) continue;
    for (const auto& stream : t->receiver_stream_ids()) found.try_emplace({*mid, stream}, Found{track, t});
  }
  std::erase_if(emitted_media_tracks_, [&](const auto& key) { return !found.contains(key); });
  for (auto& [key, f] : found) {
    if (!emitted_media_tracks_.insert(key).second) continue;
    log::debug(log::target::rtc_session, "blink-diff: synthesizing MediaTrack for mid={}, stream_id={}", key.first,
               key.second);
    send_session_event(events::MediaTrack{f.track, key.second, f.transceiver});
  }
}

asio::awaitable<void> RtcSession::rtc_session_task(async::Queue<RtcEvent>::Receiver events) {
  auto self = shared_from_this();
  while (auto event = co_await async::next_or_stop(events, tasks_.stop_token())) {
    std::string text = debug_text(*event);
    auto handler = [](std::shared_ptr<RtcSession> s, RtcEvent e) -> asio::awaitable<void> {
      auto r = co_await s->handle_rtc_event(std::move(e));
      if (!r) log::error(log::target::rtc_session, "failed to handle rtc event: {}", r.error().text());
    };
    auto ended = co_await run_reported(
        handler(self, std::move(*event)), "handle_rtc_event", options_.slow_handler_report,
        [&] { log::error(log::target::rtc_session, "rtc_event is taking too much time: {}", text); });
    if (ended)
      log::error(log::target::rtc_session, "failed to handle rtc event: rtc event handler panicked ({})", *ended);
  }
  log::debug(log::target::rtc_session, "rtc_session_task closed");
}

asio::awaitable<EngineResult<>> RtcSession::handle_rtc_event(RtcEvent event) {
  owner_.check("RtcSession::handle_rtc_event");
  // One overload of on_rtc_event per event: an event without one does not compile.
  return std::visit([this](auto& e) { return on_rtc_event(std::move(e)); }, event);
}

asio::awaitable<EngineResult<>> RtcSession::on_rtc_event(rtc_events::IceCandidate e) {
  log::debug(log::target::rtc_session, "local ice_candidate {} {}", e.candidate.candidate, name(e.target));
  livekit::SignalRequest request;
  auto* trickle = request.mutable_trickle();
  trickle->set_candidateinit(ice_candidate_json(e.candidate));
  trickle->set_target(static_cast<livekit::SignalTarget>(static_cast<int>(e.target)));
  trickle->set_final(false);
  co_await signal_client_->send(std::move(request));
  co_return EngineResult<>{};
}

asio::awaitable<EngineResult<>> RtcSession::on_rtc_event(rtc_events::ConnectionChange e) {
  log::debug(log::target::rtc_session, "connection change, {} {}", rtc::name(e.state), name(e.target));
  state_notify_.notify_waiters();
  if (e.state == rtc::PeerConnectionState::Failed) {
    log::error(log::target::rtc_session, "{} pc state failed", name(e.target));
    emit_close("pc_state failed", DisconnectReason::UnknownReason, LeaveAction::Resume, false);
  }
  co_return EngineResult<>{};
}

asio::awaitable<EngineResult<>> RtcSession::on_rtc_event(rtc_events::DataChannel e) {
  SignalTarget carrier = single_pc_mode_ ? SignalTarget::Publisher : SignalTarget::Subscriber;
  if (e.target == carrier) data_path_.add_server_channel(std::move(e.channel));
  co_return EngineResult<>{};
}

asio::awaitable<EngineResult<>> RtcSession::on_rtc_event(rtc_events::Offer e) {
  livekit::SignalRequest request;
  auto* offer = request.mutable_offer();
  offer->set_type("offer");
  offer->set_sdp(e.offer.sdp);
  offer->set_id(0);
  log::debug(log::target::rtc_session, "sending publisher offer: {}", debug_text(e.offer));
  co_await signal_client_->send(std::move(request));
  co_return EngineResult<>{};
}

asio::awaitable<EngineResult<>> RtcSession::on_rtc_event(rtc_events::Track e) {
  if (e.stream_ids.empty()) co_return EngineResult<>{};
  std::string stream = e.stream_ids.front();
  auto mid = e.transceiver ? e.transceiver->mid() : std::nullopt;
  if (mid && !mid->empty() && !emitted_media_tracks_.emplace(*mid, stream).second) co_return EngineResult<>{};
  send_session_event(events::MediaTrack{std::move(e.track), std::move(stream), std::move(e.transceiver)});
  co_return EngineResult<>{};
}

asio::awaitable<EngineResult<>> RtcSession::on_rtc_event(rtc_events::Data e) {
  co_return data_path_.receive(std::move(e));
}

asio::awaitable<EngineResult<>> RtcSession::on_rtc_event(rtc_events::DataChannelBufferedAmountChange e) {
  if (!data_path_.post(dc_events::BufferedAmountChange{e.sent, e.kind})) {
    log::error(log::target::rtc_session, "failed to send dc_event buffer_amount_change: queue closed");
  }
  co_return EngineResult<>{};
}

}  // namespace tl::engine
