// Publishing and unpublishing the local participant's tracks.

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <type_traits>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/race.hpp"
#include "platform/async/run_on.hpp"
#include "platform/async/timer.hpp"
#include "room/client/participant.hpp"
#include "room/client/video_encodings.hpp"

namespace tl::room {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kDefaultAudioBitrate = 48000;

void fill_video(livekit::AddTrackRequest& req, const VideoPublishPlan& plan, const std::string& cid) {
  req.set_width(plan.width);
  req.set_height(plan.height);
  for (const auto& l : plan.layers) {
    auto* layer = req.add_layers();
    layer->set_quality(l.quality);
    layer->set_width(l.width);
    layer->set_height(l.height);
    layer->set_bitrate(l.bitrate);
  }
  if (plan.simulcast_codec) {
    auto* codec = req.add_simulcast_codecs();
    codec->set_codec(*plan.simulcast_codec);
    codec->set_cid(cid);
    *codec->mutable_layers() = req.layers();
  }
}

// Asks the server to publish the track of `request` and waits up to `limit`
// for its answer; an unanswered track is forgotten. Runs on the engine's
// strand, which owns the session's reply slots.
asio::awaitable<RoomResult<engine::Proto<livekit::TrackInfo>>> request_track_info(engine::RtcEngine& engine,
                                                                                  livekit::AddTrackRequest request,
                                                                                  std::chrono::milliseconds limit) {
  std::shared_ptr<engine::RtcSession> session;
  {
    auto guard = co_await engine.session();
    if (!guard) co_return std::unexpected(RoomError(std::move(guard.error())));
    session = guard->session;
  }
  const std::string cid = request.cid();
  auto [slot_tx, slot_rx] = engine::RtcSession::TrackInfoSlot::create();
  if (!session->try_add_pending_track(cid, slot_tx))
    co_return std::unexpected(RoomError(engine::EngineError::internal("track already published")));
  livekit::SignalRequest add;
  *add.mutable_add_track() = std::move(request);
  co_await session->send_request(std::move(add));

  // A slot dropped without an answer stops being watched; the timer decides.
  auto answer =
      [](engine::RtcSession::TrackInfoSlot::Receiver rx) -> asio::awaitable<engine::Proto<livekit::TrackInfo>> {
    auto got = co_await rx.recv();
    if (got) co_return std::move(*got);
    for (;;) co_await async::sleep(std::chrono::hours(24));
  };
  auto answered = answer(std::move(slot_rx));
  auto waited = async::with_timeout(limit, std::move(answered));
  auto info = co_await std::move(waited);
  if (!info) {
    session->remove_pending_track(cid);
    co_return std::unexpected(
        RoomError(engine::EngineError::internal("track publication timed out, no response received from the server")));
  }
  co_return std::move(*info);
}

// The send-only transceiver of an audio track on the publisher.
Result<std::shared_ptr<rtc::RtpTransceiver>> add_audio_sender(engine::RtcSession& session, const LocalTrack& track,
                                                              const TrackPublishOptions& options, bool sealed) {
  rtc::RtpTransceiverInit init;
  init.direction = rtc::RtpTransceiverDirection::SendOnly;
  init.send_encodings.push_back(
      rtc::RtpEncodingParameters{options.audio_encoding ? options.audio_encoding->max_bitrate : kDefaultAudioBitrate});
  init.dtx = options.dtx;
  // The room attaches the sending cryptor only after the transceiver exists;
  // until then the source may already be feeding it.
  init.sealed_frames = sealed;
  return session.publisher()->peer_connection()->add_transceiver(track.rtc_audio(), init);
}

}  // namespace

livekit::AddTrackRequest add_track_request(const LocalTrack& track, const TrackPublishOptions& options,
                                           std::uint8_t encryption_type) {
  livekit::AddTrackRequest req;
  req.set_cid(track.rtc_id());
  req.set_name(track.name());
  req.set_type(track.kind() == TrackKind::Audio ? livekit::AUDIO : livekit::VIDEO);
  req.set_muted(track.is_muted());
  req.set_disable_dtx(!options.dtx);
  req.set_source(static_cast<livekit::TrackSource>(options.source));
  req.set_disable_red(encryption_type != 0 || !options.red);
  req.set_encryption(static_cast<livekit::Encryption::Type>(encryption_type));
  req.set_stream(options.stream);
  if (track.kind() == TrackKind::Audio && track.audio_source() && track.audio_source()->num_channels() == 2)
    req.add_audio_features(livekit::TF_STEREO);
  if (options.preconnect_buffer) req.add_audio_features(livekit::TF_PRECONNECT_BUFFER);
  for (auto f : packet_trailer_features(options))
    req.add_packet_trailer_features(static_cast<livekit::PacketTrailerFeature>(f));
  if (track.kind() == TrackKind::Video) {
    auto [w, h] = track.video_resolution();
    fill_video(req, video_publish_plan(w, h, options), req.cid());
  }
  return req;
}

asio::awaitable<RoomResult<TrackPublication>> LocalParticipant::publish_track(LocalTrack track,
                                                                              TrackPublishOptions options) const {
  auto publishing = publish(std::move(track), std::move(options), true);
  co_return co_await std::move(publishing);
}

asio::awaitable<RoomResult<TrackPublication>> LocalParticipant::publish_again(LocalTrack track,
                                                                              TrackPublishOptions options) const {
  auto publishing = publish(std::move(track), std::move(options), false);
  co_return co_await std::move(publishing);
}

asio::awaitable<RoomResult<TrackPublication>> LocalParticipant::unpublish_track(std::string given) const {
  // Moved out at once: GCC 12 may destroy a by-value coroutine parameter twice.
  std::string sid(std::move(given));
  co_return co_await async::call_on(local()->owner_executor, [this, &sid] { return unpublish_here(sid); });
}

asio::awaitable<RoomResult<TrackPublication>> LocalParticipant::unpublish_for_restart(std::string given) const {
  std::string sid(std::move(given));
  co_return co_await async::call_on(local()->owner_executor, [this, &sid] { return take_down(sid); });
}

RoomResult<TrackPublication> LocalParticipant::unpublish_here(std::string sid) const {
  // The intent goes first, so that a republish on its way leaves the track out.
  std::optional<IntendedTrack> intended = forget_intended(sid);
  if (intended) {
    std::string current = intended->publication.sid();
    // Between a restart's unpublish and its publish the track is in no
    // publication: there is nothing left to take down.
    if (!get_track_publication(current)) return std::move(intended->publication);
    sid = std::move(current);
  }
  return take_down(sid);
}

std::vector<IntendedTrack> LocalParticipant::intended_tracks() const {
  local()->owner.check("LocalParticipant::intended_tracks");
  return local()->intended;
}

void LocalParticipant::remember_published(const LocalTrack& track, const TrackPublication& publication) const {
  local()->owner.check("LocalParticipant::remember_published");
  auto& intended = local()->intended;
  std::erase_if(intended, [&](const IntendedTrack& i) { return i.track.same_as(track); });
  intended.push_back(IntendedTrack{track, publication, {publication.sid()}});
}

bool LocalParticipant::keep_republished(const LocalTrack& track, const TrackPublication& publication) const {
  local()->owner.check("LocalParticipant::keep_republished");
  for (auto& i : local()->intended) {
    if (!i.track.same_as(track)) continue;
    i.publication = publication;
    i.sids.push_back(publication.sid());
    return true;
  }
  return false;
}

std::optional<IntendedTrack> LocalParticipant::forget_intended(const std::string& sid) const {
  local()->owner.check("LocalParticipant::forget_intended");
  auto& intended = local()->intended;
  for (auto it = intended.begin(); it != intended.end(); ++it) {
    if (std::find(it->sids.begin(), it->sids.end(), sid) == it->sids.end()) continue;
    IntendedTrack found = std::move(*it);
    intended.erase(it);
    return found;
  }
  return std::nullopt;
}

asio::awaitable<RoomResult<TrackPublication>> LocalParticipant::publish(LocalTrack track, TrackPublishOptions options,
                                                                        bool remember) const {
  // The whole publish runs on the owner, which decides at once, before any
  // wait, whether the track may be published: two publishes of one track
  // started together would otherwise both pass, and each add a sender.
  auto publishing = publish_on_owner(std::move(track), std::move(options), remember);
  auto published = co_await async::run_on_owner(local()->owner_executor, std::move(publishing));
  co_return std::move(*published);
}

std::optional<RoomError> LocalParticipant::begin_publish(const LocalTrack& track) const {
  local()->owner.check("LocalParticipant::begin_publish");
  // Everything that can fail on our side is checked before the server hears
  // of the track: once it has accepted it, only a rejoin takes it back.
  if (track.kind() == TrackKind::Video)
    return RoomError::internal("video tracks cannot be published: this build has no video sender");
  if (!track.rtc_audio()) return RoomError::internal("audio track without a media track");
  auto& publishing = local()->publishing;
  if (std::any_of(publishing.begin(), publishing.end(), [&](const LocalTrack& t) { return t.same_as(track); }))
    return RoomError(engine::EngineError::internal("track already published"));
  if (track.transceiver()) return RoomError(RoomError::TrackAlreadyPublished{});
  publishing.push_back(track);
  return std::nullopt;
}

asio::awaitable<std::optional<RoomResult<TrackPublication>>> LocalParticipant::publish_on_owner(
    LocalTrack track, TrackPublishOptions options, bool remember) const {
  if (auto refused = begin_publish(track)) co_return std::unexpected(std::move(*refused));
  // However the publish ends (answered, failed, cancelled), on the owner.
  struct Publishing {
    std::shared_ptr<LocalPart> local;
    LocalTrack track;
    ~Publishing() {
      std::erase_if(local->publishing, [this](const LocalTrack& t) { return t.same_as(track); });
    }
  } publishing{local(), track};

  const auto& engine = inner()->rtc_engine;
  auto request = add_track_request(track, options, local()->encryption_type);
  auto asking = request_track_info(*engine, std::move(request), local()->publish_timeout);
  auto info = co_await async::run_on(engine->strand(), std::move(asking));
  if (!info) co_return std::unexpected(std::move(info.error()));
  std::shared_ptr<engine::RtcSession> session;
  {
    auto guard = co_await engine->session();
    if (!guard) co_return std::unexpected(RoomError(std::move(guard.error())));
    session = guard->session;
  }
  PublishStep step{&track, &options, &**info, session.get(), remember};
  co_return add_published(step);
}

RoomResult<TrackPublication> LocalParticipant::add_published(PublishStep& step) const {
  const LocalTrack& track = *step.track;
  const livekit::TrackInfo& track_info = *step.info;
  auto publication = TrackPublication::create(track_info, true);
  if (!publication) return std::unexpected(publication.error());
  // Encryption follows our request: a server that answers "not encrypted"
  // gets nothing from us rather than our audio in the clear.
  const std::uint8_t encryption = local()->encryption_type;
  if (encryption != 0 && publication->encryption_type() == 0) {
    log::error(log::target::local_participant,
               "the server published track {} without encryption; the server keeps the track until the room is "
               "rejoined",
               publication->sid());
    return std::unexpected(RoomError::internal("the server published the track without encryption"));
  }
  if (auto updated = track.update_info(track_info); !updated) return std::unexpected(updated.error());
  publication->set_track(track);
  auto transceiver = add_audio_sender(*step.session, track, *step.options, encryption != 0);
  if (!transceiver) {
    log::error(log::target::local_participant,
               "could not add the sender of track {}; the server keeps the track until the room is rejoined",
               publication->sid());
    publication->set_track(std::nullopt);
    return std::unexpected(RoomError(engine::EngineError::rtc(std::move(transceiver.error()))));
  }
  track.set_transceiver(*transceiver);
  track.set_owner(local()->track_owner);
  inner()->rtc_engine->publisher_negotiation_needed();
  publication->set_publish_options(std::move(*step.options));
  add_publication(*publication);
  if (step.remember) remember_published(track, *publication);
  local()->local_track_published.call(*this, *publication);
  // A track published muted stays silent until it is unmuted.
  if (!track.is_muted()) track.enable();
  return std::move(*publication);
}

asio::awaitable<void> LocalParticipant::set_track_subscription_permissions(bool all_participants_allowed,
                                                                           std::vector<TrackPermission> given) const {
  std::vector<TrackPermission> permissions(std::move(given));
  auto request = co_await async::call_on(local()->owner_executor, [this, all_participants_allowed, &permissions] {
    local()->owner.check("LocalParticipant::set_track_subscription_permissions");
    local()->all_participants_allowed = all_participants_allowed;
    local()->track_permissions = std::move(permissions);
    return subscription_permission_request();
  });
  co_await inner()->rtc_engine->send_request(std::move(request));
}

asio::awaitable<void> LocalParticipant::send_subscription_permission() const {
  auto request = co_await async::call_on(local()->owner_executor, [this] { return subscription_permission_request(); });
  co_await inner()->rtc_engine->send_request(std::move(request));
}

livekit::SignalRequest LocalParticipant::subscription_permission_request() const {
  local()->owner.check("LocalParticipant::subscription_permission_request");
  livekit::SignalRequest request;
  auto* permission = request.mutable_subscription_permission();
  permission->set_all_participants(local()->all_participants_allowed);
  for (const auto& p : local()->track_permissions) {
    auto* track = permission->add_track_permissions();
    track->set_participant_identity(p.participant_identity);
    for (const auto& sid : p.track_sids) track->add_track_sids(sid);
    track->set_all_tracks(p.all_tracks);
  }
  return request;
}

RoomResult<TrackPublication> LocalParticipant::take_down(const std::string& sid) const {
  // Nothing below waits: once the publication has left the map, the rest
  // runs to its end.
  auto publication = remove_publication(sid);
  if (!publication || !publication->is_local()) {
    if (publication) add_publication(*publication);
    return std::unexpected(RoomError::internal("track not found"));
  }
  auto track = publication->track();
  auto transceiver = track ? track->transceiver() : nullptr;
  if (auto removed = inner()->rtc_engine->remove_track(transceiver); !removed) {
    // Still sending, or without a sender to stop (which a published track
    // always has): the publication stays ours, and the caller hears why.
    add_publication(*publication);
    return std::unexpected(RoomError(std::move(removed.error())));
  }
  if (track) {
    track->set_transceiver(nullptr);
    track->set_owner(nullptr);
  }
  local()->local_track_unpublished.call(*this, *publication);
  publication->set_track(std::nullopt);
  inner()->rtc_engine->publisher_negotiation_needed();
  return std::move(*publication);
}

}  // namespace tl::room
