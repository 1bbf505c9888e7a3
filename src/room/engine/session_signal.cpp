// What the session does with each message of the signalling server.

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/overloaded.hpp"
#include "platform/async/next_or_stop.hpp"
#include "platform/signal/signal_render.hpp"
#include "room/engine/ice_candidate_json.hpp"
#include "room/engine/reported_task.hpp"
#include "room/engine/rtc_calls.hpp"
#include "room/engine/rtc_session.hpp"

namespace tl::engine {

namespace asio = boost::asio;

namespace {

EngineResult<rtc::SessionDescription> description_from(const livekit::SessionDescription& sd) {
  rtc::SdpType type;
  if (sd.type() == "offer") {
    type = rtc::SdpType::Offer;
  } else if (sd.type() == "answer") {
    type = rtc::SdpType::Answer;
  } else if (sd.type() == "pranswer") {
    type = rtc::SdpType::PrAnswer;
  } else {
    return std::unexpected(EngineError::internal("unknown session description type: " + sd.type()));
  }
  auto parsed = rtc::SessionDescription::parse(type, sd.sdp());
  if (!parsed)
    return std::unexpected(EngineError::internal("invalid session description: " + parsed.error().message()));
  return std::move(*parsed);
}

template <class T, class List>
std::vector<Proto<T>> shared_list(const List& list) {
  std::vector<Proto<T>> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(std::make_shared<const T>(item));
  return out;
}

}  // namespace

asio::awaitable<void> RtcSession::signal_task(signal::SignalEvents events) {
  auto self = shared_from_this();
  while (auto event = co_await async::next_or_stop(events, tasks_.stop_token())) {
    auto response = std::visit(Overloaded{
                                   [&](const signal::SignalClosed& closed) -> std::optional<livekit::SignalResponse> {
                                     on_signal_closed(closed);
                                     return std::nullopt;
                                   },
                                   [](livekit::SignalResponse& message) -> std::optional<livekit::SignalResponse> {
                                     return std::move(message);
                                   },
                               },
                               *event);
    if (!response) continue;
    auto message = std::move(*response);
    std::string text = signal::render(message);
    auto handler = [](std::shared_ptr<RtcSession> s, livekit::SignalResponse m) -> asio::awaitable<void> {
      auto r = co_await s->handle_signal_response(std::move(m));
      if (!r) log::error(log::target::rtc_session, "failed to handle signal: {}", r.error().debug_text());
    };
    auto ended = co_await run_reported(
        handler(self, std::move(message)), "handle_signal_response", options_.slow_handler_report,
        [&] { log::error(log::target::rtc_session, "signal_event taking too much time: {}", text); });
    if (ended)
      log::error(log::target::rtc_session, "failed to handle signal: {}", EngineError::internal(*ended).debug_text());
  }
  log::debug(log::target::rtc_session, "closing signal_task");
}

void RtcSession::on_signal_closed(const signal::SignalClosed& closed) {
  owner_.check("RtcSession::on_signal_closed");
  // A reconnection's readiness wait gives up on a session whose signalling
  // is gone.
  state_notify_.notify_waiters();
  if (!this->closed()) {
    emit_close("signal client closed: " + closed.reason, DisconnectReason::UnknownReason, LeaveAction::Resume, false);
  }
}

asio::awaitable<EngineResult<>> RtcSession::handle_signal_response(livekit::SignalResponse message) {
  owner_.check("RtcSession::handle_signal_response");
  using M = livekit::SignalResponse;
  switch (message.message_case()) {
    case M::kAnswer: co_return co_await on_publisher_answer(message.answer());
    case M::kOffer: co_return co_await on_subscriber_offer(message.offer());
    case M::kTrickle: co_return co_await on_trickle(message.trickle());
    case M::kUpdate: co_return on_participant_update(message.update());
    case M::kTrackPublished: co_return on_track_published(message.track_published());
    case M::kLeave: {
      const auto& leave = message.leave();
      log::debug(log::target::rtc_session, "received leave request: {}", signal::render(leave));
      emit_close("server request to leave", disconnect_reason_from(static_cast<std::int32_t>(leave.reason())),
                 leave_action_from(static_cast<std::int32_t>(leave.action())), true);
      co_return EngineResult<>{};
    }
    case M::kMute:
      send_session_event(events::TrackMuted{message.mute().sid(), message.mute().muted()});
      co_return EngineResult<>{};
    case M::kSpeakersChanged:
      send_session_event(
          events::SpeakersChanged{shared_list<livekit::SpeakerInfo>(message.speakers_changed().speakers())});
      co_return EngineResult<>{};
    case M::kRoomUpdate:
      if (!message.room_update().has_room())
        co_return std::unexpected(EngineError::internal("room update without a room"));
      send_session_event(events::RoomUpdate{std::make_shared<const livekit::Room>(message.room_update().room())});
      co_return EngineResult<>{};
    case M::kConnectionQuality:
      send_session_event(events::ConnectionQuality{
          shared_list<livekit::ConnectionQualityInfo>(message.connection_quality().updates())});
      co_return EngineResult<>{};
    case M::kSubscribedQualityUpdate:
      on_subscribed_quality_update(message.subscribed_quality_update());
      co_return EngineResult<>{};
    case M::kRefreshToken:
      send_session_event(events::RefreshToken{signal_client_->url(), message.refresh_token()});
      co_return EngineResult<>{};
    case M::kTrackSubscribed:
      send_session_event(events::LocalTrackSubscribed{message.track_subscribed().track_sid()});
      co_return EngineResult<>{};
    case M::kRoomMoved:
      send_session_event(events::RoomMoved{std::make_shared<const livekit::RoomMovedResponse>(message.room_moved())});
      co_return EngineResult<>{};
    case M::kMediaSectionsRequirement: co_return on_media_sections_requirement(message.media_sections_requirement());
    case M::kRequestResponse: on_request_response(message.request_response()); co_return EngineResult<>{};
    case M::kPublishDataTrackResponse:
    case M::kUnpublishDataTrackResponse: {
      auto input = message.message_case() == M::kPublishDataTrackResponse
                       ? signal::local_input_from(message.publish_data_track_response())
                       : signal::local_input_from(message.unpublish_data_track_response());
      if (!input) co_return std::unexpected(EngineError::internal(input.error().message()));
      send_session_event(events::LocalDataTrackInput{std::move(*input)});
      co_return EngineResult<>{};
    }
    case M::kDataTrackSubscriberHandles: {
      auto input = signal::remote_input_from(message.data_track_subscriber_handles());
      if (!input) co_return std::unexpected(EngineError::internal(input.error().message()));
      send_session_event(events::RemoteDataTrackInput{std::move(*input)});
      co_return EngineResult<>{};
    }
    default:
      // Join, stream state, permissions, unpublished tracks, pongs, reconnect,
      // subscription responses, audio codec updates, and blob answers nobody
      // waits for.
      co_return EngineResult<>{};
  }
}

EngineResult<> RtcSession::on_track_published(const livekit::TrackPublishedResponse& published) {
  std::optional<TrackInfoSlot::Sender> slot;
  if (auto it = pending_tracks_.find(published.cid()); it != pending_tracks_.end()) {
    slot = std::move(it->second);
    pending_tracks_.erase(it);
  }
  if (!slot) return {};
  if (!published.has_track())
    return std::unexpected(EngineError::internal("track published response without its track"));
  (void)slot->send(std::make_shared<const livekit::TrackInfo>(published.track()));
  return {};
}

void RtcSession::on_subscribed_quality_update(const livekit::SubscribedQualityUpdate& update) {
  std::string codecs = "[";
  for (const auto& c : update.subscribed_codecs()) {
    if (codecs.size() > 1) codecs += ", ";
    codecs += signal::render(c);
  }
  codecs += "]";
  log::debug(log::target::rtc_session, "received subscribed quality update for track {}: {}", update.track_sid(),
             codecs);
  send_session_event(events::SubscribedQualityUpdate{std::make_shared<const livekit::SubscribedQualityUpdate>(update)});
}

EngineResult<> RtcSession::on_media_sections_requirement(const livekit::MediaSectionsRequirement& req) {
  if (!single_pc_mode_) return {};
  log::debug(log::target::rtc_session, "MediaSectionsRequirement: adding {} audio and {} video recvonly transceivers",
             req.num_audios(), req.num_videos());
  if (auto r = add_recvonly_transceivers(*publisher_->peer_connection(), req.num_audios(), req.num_videos()); !r)
    return r;
  publisher_negotiation_needed();
  return {};
}

void RtcSession::on_request_response(const livekit::RequestResponse& response) {
  if (auto refusal = signal::publish_refusal(response)) {
    send_session_event(events::LocalDataTrackInput{std::move(*refusal)});
    return;
  }
  std::optional<RequestSlot::Sender> slot;
  if (auto it = pending_requests_.find(response.request_id()); it != pending_requests_.end()) {
    slot = std::move(it->second);
    pending_requests_.erase(it);
  }
  if (slot) (void)slot->send(response);
}

asio::awaitable<EngineResult<>> RtcSession::on_publisher_answer(const livekit::SessionDescription& answer) {
  log::debug(log::target::rtc_session, "received publisher answer: {}", signal::render(answer));
  if (single_pc_mode_) {
    for (const auto& [mid, track] : answer.mid_to_track_id()) mid_track_ids_[mid] = track;
  }
  std::uint64_t mms = negotiated_max_message_size(answer.sdp());
  data_path_.set_max_message_size(mms);
  log::debug(log::target::rtc_session, "negotiated data channel max message size: {} bytes", mms);
  auto desc = description_from(answer);
  if (!desc) co_return std::unexpected(std::move(desc.error()));
  auto r = co_await publisher_->set_remote_description(std::move(*desc));
  if (!r) co_return r;
  if (single_pc_mode_) synthesize_media_tracks(publisher_->peer_connection());
  negotiation_->answered();
  co_return EngineResult<>{};
}

asio::awaitable<EngineResult<>> RtcSession::on_subscriber_offer(const livekit::SessionDescription& offer) {
  if (single_pc_mode_) {
    log::warn(log::target::rtc_session, "received unexpected offer in single PC mode, ignoring");
    co_return EngineResult<>{};
  }
  log::debug(log::target::rtc_session, "received subscriber offer: {}", signal::render(offer));
  if (!subscriber_) co_return std::unexpected(EngineError::internal("offer for a missing subscriber connection"));
  auto desc = description_from(offer);
  if (!desc) co_return std::unexpected(std::move(desc.error()));
  if (auto r = co_await subscriber_->set_remote_description(std::move(*desc)); !r) co_return r;
  auto pc = subscriber_->peer_connection();
  auto answer = co_await create_answer(pc);
  if (!answer) co_return std::unexpected(EngineError::rtc(std::move(answer.error())));
  auto local = *answer;
  if (auto r = co_await set_local_description(pc, std::move(local)); !r)
    co_return std::unexpected(EngineError::rtc(std::move(r.error())));
  livekit::SignalRequest request;
  request.mutable_answer()->set_type("answer");
  request.mutable_answer()->set_sdp(answer->sdp);
  request.mutable_answer()->set_id(0);
  co_await signal_client_->send(std::move(request));
  co_return EngineResult<>{};
}

asio::awaitable<EngineResult<>> RtcSession::on_trickle(const livekit::TrickleRequest& trickle) {
  SignalTarget target = static_cast<int>(trickle.target()) == 1 ? SignalTarget::Subscriber : SignalTarget::Publisher;
  auto candidate = parse_ice_candidate_json(trickle.candidateinit());
  if (!candidate)
    co_return std::unexpected(EngineError::internal("invalid ICE candidate: " + candidate.error().message()));
  log::debug(log::target::rtc_session, "remote ice_candidate {} {}", debug_text(*candidate), name(target));
  std::shared_ptr<PeerTransport> transport = publisher_;
  if (target == SignalTarget::Subscriber && !single_pc_mode_) {
    transport = subscriber_;
    if (!transport) co_return std::unexpected(EngineError::internal("candidate for a missing subscriber connection"));
  }
  co_return co_await transport->add_ice_candidate(std::move(*candidate));
}

EngineResult<> RtcSession::on_participant_update(const livekit::ParticipantUpdate& update) {
  if (auto input = signal::remote_input_from_update(update, participant_identity_); input && *input) {
    send_session_event(events::RemoteDataTrackInput{std::move(**input)});
  }
  if (seen_identities_) {
    for (const auto& p : update.participants()) seen_identities_->insert(p.identity());
  }
  send_session_event(events::ParticipantUpdate{shared_list<livekit::ParticipantInfo>(update.participants())});
  return {};
}

}  // namespace tl::engine
