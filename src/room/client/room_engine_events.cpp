// The room side of the engine: each engine event's arm, and the views of
// the session that the participant, speaker and mute rules work through.

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/race.hpp"
#include "platform/signal/signal_render.hpp"
#include "room/client/engine_event_rules.hpp"
#include "room/client/media_track_ids.hpp"
#include "room/client/participant_updates.hpp"
#include "room/client/plugin_registry.hpp"
#include "room/client/republish.hpp"
#include "room/client/room.hpp"
#include "room/client/rpc_server.hpp"
#include "room/client/sid.hpp"
#include "room/client/sync_state.hpp"
#include "room/client/track_attach.hpp"
#include "room/engine/rtc_session.hpp"

namespace tl::room {

namespace asio = boost::asio;

namespace {

// The session's participants as the update, move, speaker and sender rules
// see them. Remote and local participants share one handle type.
class SessionTable {
 public:
  using Participant = tl::room::Participant;
  using Remote = tl::room::Participant;

  explicit SessionTable(RoomSession& session) : s_(session) {}

  std::string local_sid() const { return s_.local_participant().sid(); }
  std::string local_identity() const { return s_.local_participant().identity(); }
  Participant update_local(const livekit::ParticipantInfo& info) {
    const Participant& local = s_.local_participant();
    if (auto updated = local.update_info(info); !updated)
      log::warn(log::target::room, "could not apply the local participant's info: {}", updated.error().text());
    return local;
  }
  std::optional<Remote> remote_by_identity(std::string_view identity) const { return s_.remote_by_identity(identity); }
  std::optional<Remote> remote_by_sid(std::string_view sid) const { return s_.remote_by_sid(sid); }
  std::vector<Remote> remotes() const {
    std::vector<Remote> out;
    for (auto& [identity, p] : s_.remote_participants()) out.push_back(p);
    return out;
  }
  std::string sid(const Remote& r) const { return r.sid(); }
  std::string identity(const Remote& r) const { return r.identity(); }
  int state(const Remote& r) const { return static_cast<int>(r.state()); }
  Participant participant(const Remote& r) const { return r; }
  Remote create_remote(const livekit::ParticipantInfo& info) {
    // The update rule has checked the sid.
    return *s_.create_participant(info);
  }
  void update_remote(const Remote& r, const livekit::ParticipantInfo& info);
  void disconnect(const Remote& r) { s_.handle_participant_disconnected(r); }
  void participant_connected(const Remote& r) { s_.dispatcher()->dispatch(room_events::ParticipantConnected{r}); }
  void participant_active(const Remote& r) { s_.dispatcher()->dispatch(room_events::ParticipantActive{r}); }
  void participants_updated(std::vector<Participant> list) {
    s_.dispatcher()->dispatch(room_events::ParticipantsUpdated{std::move(list)});
  }

  // The plugins get the URL the running session signals through.
  void refresh_token(std::string_view token) {
    auto session = s_.rtc_engine()->current_session();
    s_.notify_token(session ? session->signal_client()->url() : std::string(), std::string(token));
  }
  void update_room(const livekit::Room& room) { s_.update_info(room); }
  void moved() { s_.dispatch_moved(); }

  std::optional<Participant> participant_by_sid(std::string_view sid) const {
    const Participant& local = s_.local_participant();
    if (local.sid() == sid) return local;
    return s_.remote_by_sid(sid);
  }
  void set_speaking(const Participant& p, bool speaking) { p.set_speaking(speaking); }
  void set_audio_level(const Participant& p, float level) { p.set_audio_level(level); }

 private:
  RoomSession& s_;
};

// One remote participant's publications.
class RemotePublications {
 public:
  RemotePublications(RoomSession& session, Participant participant) : s_(session), p_(std::move(participant)) {}

  bool has(std::string_view sid) const { return p_.get_track_publication(std::string(sid)).has_value(); }
  void update(std::string_view sid, const livekit::TrackInfo& info) {
    auto pub = p_.get_track_publication(std::string(sid));
    if (!pub) return;
    if (auto updated = pub->update_info(info); !updated) {
      log::warn(log::target::room, "could not apply track info {}: {}", sid, updated.error().text());
      return;
    }
    // A muted publication's track delivers nothing.
    if (const auto& part = pub->remote())
      if (auto track = part->track()) track->set_muted(info.muted());
  }
  void add(const livekit::TrackInfo& info) {
    auto pub = TrackPublication::create(info, false, s_.options().auto_subscribe);
    if (!pub) {
      log::warn(log::target::room, "skipping track info {}: {}", info.sid(), pub.error().text());
      return;
    }
    p_.add_publication(*pub);
    s_.dispatcher()->dispatch(room_events::TrackPublished{*pub, p_});
  }
  std::vector<std::string> sids() const {
    std::vector<std::string> out;
    for (const auto& [sid, pub] : p_.track_publications()) out.push_back(sid);
    return out;
  }
  void unpublish(std::string_view sid) { s_.unpublish_remote(p_, std::string(sid)); }

 private:
  RoomSession& s_;
  Participant p_;
};

void SessionTable::update_remote(const Remote& r, const livekit::ParticipantInfo& info) {
  if (auto updated = r.update_info(info); !updated) return;
  RemotePublications publications(s_, r);
  apply_track_infos(publications, info.tracks());
}

// The local participant's publications as a server mute request reaches them.
class LocalPublications {
 public:
  using Publication = TrackPublication;
  explicit LocalPublications(const LocalParticipant& local) : local_(local) {}

  std::optional<Publication> find(std::string_view sid) const { return local_.get_track_publication(std::string(sid)); }
  bool set_track_muted(const Publication& pub, bool muted) {
    auto track = pub.track();
    if (!track || track->is_muted() == muted) return false;
    track->set_muted(muted);
    return true;
  }
  void run_publication_handler(const Publication& pub, bool muted) { pub.run_mute_handler(muted); }

 private:
  const LocalParticipant& local_;
};

ConnectionQuality quality_from(int value) {
  static constexpr ConnectionQuality kTable[] = {ConnectionQuality::Poor, ConnectionQuality::Good,
                                                 ConnectionQuality::Excellent, ConnectionQuality::Lost};
  if (value < 0 || value > 3) return ConnectionQuality::Poor;
  return kTable[value];
}

asio::awaitable<std::expected<void, RpcTransportError>> publish_reliable(std::shared_ptr<engine::RtcEngine> engine,
                                                                         livekit::DataPacket packet) {
  auto sent = co_await engine->publish_data(std::move(packet), engine::DataPacketKind::Reliable);
  if (!sent) co_return std::unexpected(RpcTransportError{sent.error().text()});
  co_return std::expected<void, RpcTransportError>{};
}

// What the client holds after a resume, sent to the server; the engine's
// wait ends when this does, sent or skipped.
asio::awaitable<void> send_sync_state_task(std::shared_ptr<RoomSession> room, engine::ReplySender done) {
  const auto& engine = room->rtc_engine();
  if (auto session = engine->current_session()) {
    auto in = session_sync_inputs(*session);
    in.auto_subscribe = room->options().auto_subscribe;
    for (const auto& [identity, p] : room->remote_participants())
      for (const auto& [sid, pub] : p.track_publications())
        in.remote_publications.push_back({sid, pub.remote() ? pub.remote()->wanted() : in.auto_subscribe});
    for (const auto& [sid, pub] : room->local_participant().track_publications())
      if (auto track = pub.track()) in.local_publications.push_back({track->rtc_id(), pub.info()});
    // Read without waiting: the manager answers at once.
    in.data_tracks = room->local_data_tracks()->published();
    auto built = build_sync_state(in);
    if (!built) {
      log::warn(log::target::room, "{}", built.error());
    } else {
      log::debug(log::target::room, "sending sync state {}", signal::render(*built));
      livekit::SignalRequest request;
      *request.mutable_sync_state() = std::move(*built);
      co_await engine->send_request(std::move(request));
    }
  }
  (void)done.send(std::monostate{});
}

// A remote participant as a subscribed media track joins its publication.
class AttachTarget {
 public:
  using Publication = TrackPublication;
  using Track = RemoteTrack;

  AttachTarget(std::shared_ptr<RoomSession> room, Participant participant)
      : room_(std::move(room)), participant_(std::move(participant)) {}

  std::optional<Publication> find_publication(const std::string& sid) const {
    return participant_.get_track_publication(sid);
  }
  bool publication_muted(const Publication& pub) const { return pub.is_muted(); }
  Track make_track(const Publication& pub, std::shared_ptr<rtc::RemoteTrack> track,
                   std::shared_ptr<rtc::RtpTransceiver> transceiver) {
    RemoteTrack made(std::move(track), pub.sid(), pub.name(), std::move(transceiver));
    made.update_info(pub.info());
    return made;
  }
  void set_track(const Publication& pub, const Track& made) {
    if (!pub.remote()) return;
    room_->e2ee()->on_track_subscribed(
        CryptorTrack{participant_.identity(), pub.sid(), made.kind(), made.transceiver(), pub.encryption_type()},
        pub.packet_trailer_features());
    pub.remote()->set_track(made);
    room_->dispatcher()->dispatch(room_events::TrackSubscribed{pub, participant_, made});
  }
  void subscription_failed(const std::string& sid) {
    room_->dispatcher()->dispatch(
        room_events::TrackSubscriptionFailed{participant_, sid, "could not find published track with sid: " + sid});
  }

 private:
  std::shared_ptr<RoomSession> room_;
  Participant participant_;
};

asio::awaitable<void> attach_track_task(std::shared_ptr<RoomSession> room, Participant participant, std::string sid,
                                        std::shared_ptr<rtc::RemoteTrack> track,
                                        std::shared_ptr<rtc::RtpTransceiver> transceiver) {
  const auto wait = room->publication_wait();
  AttachTarget target(std::move(room), std::move(participant));
  co_await add_subscribed_media_track(target, std::move(sid), std::move(track), std::move(transceiver), wait);
}

// The local participant as a republish after a restart uses it.
class SessionRepublisher {
 public:
  using Intent = IntendedTrack;
  using Publication = TrackPublication;
  using Track = LocalTrack;
  using Options = TrackPublishOptions;

  explicit SessionRepublisher(std::shared_ptr<RoomSession> room) : room_(std::move(room)) {}

  Track track_of(const Intent& intent) const { return intent.track; }
  Publication publication_of(const Intent& intent) const { return intent.publication; }
  std::string sid_of(const Publication& pub) const { return pub.sid(); }
  Options options_of(const Publication& pub) const { return pub.publish_options(); }
  std::string track_name(const Track& track) const { return track.name(); }
  bool is_published(const Publication& pub) const {
    auto found = room_->local_participant().get_track_publication(pub.sid());
    return found && found->same_as(pub);
  }
  asio::awaitable<void> unpublish(std::string sid) {
    auto removed = co_await room_->local_participant().unpublish_for_restart(std::move(sid));
    (void)removed;
  }
  asio::awaitable<std::expected<Publication, std::string>> publish(const Track& track, const Options& options) {
    auto published = co_await room_->local_participant().publish_again(track, options);
    if (!published) co_return std::unexpected(published.error().text());
    co_return std::move(*published);
  }
  bool keep(const Track& track, const Publication& pub) {
    return room_->local_participant().keep_republished(track, pub);
  }
  void republished(const Track& track, const std::string& old_sid, const Publication& pub) {
    room_->dispatcher()->dispatch(room_events::LocalTrackRepublished{track, old_sid, pub, room_->local_participant()});
  }
  void republish_failed(const Track& track, const std::string& old_sid, const std::string& error) {
    room_->dispatcher()->dispatch(
        room_events::LocalTrackRepublishFailed{track, old_sid, error, room_->local_participant()});
  }
  asio::awaitable<void> send_subscription_permission() {
    co_await room_->local_participant().send_subscription_permission();
  }
  void reconnected() {
    (void)room_->update_connection_state(ConnectionState::Connected);
    room_->dispatcher()->dispatch(room_events::Reconnected{});
  }

 private:
  std::shared_ptr<RoomSession> room_;
};

// Waits for the republish of the restart before (which `run.previous` was
// told to stop), then publishes the intended tracks again, until `run.stop`.
asio::awaitable<void> republish_tracks_task(std::shared_ptr<RoomSession> room_in, RepublishRun given) {
  // Moved out at once: GCC 12 may destroy by-value coroutine parameters twice.
  std::shared_ptr<RoomSession> room(std::move(room_in));
  RepublishRun run(std::move(given));
  struct Ended {
    const async::CancelToken& latch;
    ~Ended() { latch.cancel(); }
  } ended{run.ended};
  if (run.previous_ended) {
    auto previous = run.previous_ended->cancelled();
    auto stopped = run.stop.cancelled();
    auto first = co_await async::race(std::move(previous), std::move(stopped));
    if (first.index() == 1) co_return;
  }
  SessionRepublisher republisher(room);
  auto tracks = room->local_participant().intended_tracks();
  co_await republish_tracks(republisher, std::move(tracks), run.stop);
}

asio::awaitable<void> resend_permissions(LocalParticipant local) { co_await local.send_subscription_permission(); }

// Replies the engine waits for must not be left pending.
template <class E>
void acknowledge(E& e) {
  (void)e.tx.send(std::monostate{});
}

namespace ev = engine::events;

// One arm per engine event, each a member overload: the visit in
// handle_engine_event fails to compile for an event without one. The arms
// run on the session's owner, so none waits: what takes time starts as one
// of the room's tasks.
class EngineEventArms {
 public:
  explicit EngineEventArms(RoomSession& session) : s_(session), table_(session), d_(*session.dispatcher()) {}

  void on(ev::Disconnected& e) {
    if (!s_.update_connection_state(ConnectionState::Disconnected)) return;
    d_.dispatch(room_events::Disconnected{e.reason});
    log::info(log::target::room, "Disconnected from room \"{}\" with reason: {}", s_.info().name,
              engine::name(e.reason));
    if (e.reason != engine::DisconnectReason::ClientInitiated) (void)s_.start_close(e.reason);
  }
  void on(ev::ParticipantUpdate& e) { handle_participant_update(table_, e.updates); }
  void on(ev::ParticipantReconcile& e) { disconnect_absent(table_, e.seen_identities); }
  void on(ev::RoomUpdate& e) {
    if (e.room) s_.update_info(*e.room);
  }
  void on(ev::RoomMoved& e) {
    if (e.moved) handle_room_moved(table_, *e.moved);
  }
  void on(ev::RefreshToken& e) { s_.notify_token(e.url, e.token); }
  void on(ev::SpeakersChanged& e) {
    auto speakers = apply_speakers(table_, e.speakers);
    s_.set_active_speakers(speakers);
    d_.dispatch(room_events::ActiveSpeakersChanged{std::move(speakers)});
  }
  void on(ev::ConnectionQuality& e);
  void on(ev::TrackMuted& e) {
    LocalPublications publications(s_.local_participant());
    (void)handle_server_mute(publications, e.sid, e.muted);
  }
  void on(ev::Data& e) {
    auto sender = data_sender(table_, e.participant_identity, e.participant_sid);
    if (sender) sender->set_data_encryption_status(e.encryption_type != 0);
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(e.payload));
    d_.dispatch(room_events::DataReceived{std::move(payload), e.topic, e.kind, sender});
  }
  void on(ev::ChatMessage& e) {
    if (auto sender = s_.remote_by_identity(e.participant_identity))
      d_.dispatch(room_events::ChatMessageReceived{e.message, *sender});
  }
  void on(ev::SipDTMF& e) {
    if (auto sender = dtmf_sender(table_, e.participant_identity))
      d_.dispatch(room_events::SipDTMFReceived{e.code, e.digit, *sender});
  }
  void on(ev::Transcription& e);
  void on(ev::LocalTrackSubscribed& e) {
    if (!sid::is_track(e.track_sid)) {
      log::warn(log::target::room, "local track subscribed with an invalid track sid: {}", e.track_sid);
    } else if (auto pub = s_.local_participant().get_track_publication(e.track_sid)) {
      if (auto track = pub->track()) d_.dispatch(room_events::LocalTrackSubscribed{*track});
    }
  }
  void on(ev::DataStreamHeader& e);
  void on(ev::DataStreamChunk& e) {
    if (e.chunk) s_.incoming_streams()->handle_chunk(*e.chunk, e.participant_identity);
  }
  void on(ev::DataStreamTrailer& e) {
    if (e.trailer) s_.incoming_streams()->handle_trailer(*e.trailer, e.participant_identity);
  }
  void on(ev::DataChannelBufferedAmountLowThresholdChanged& e) {
    s_.set_buffered_amount_low_threshold(e.kind, e.threshold);
  }
  void on(ev::LocalDataTrackInput& e) {
    if (!s_.local_data_tracks()->send_input(std::move(e.item)))
      log::debug(log::target::room, "local data-track manager stopped");
  }
  void on(ev::RemoteDataTrackInput& e) {
    if (!s_.remote_data_tracks()->send_input(std::move(e.item)))
      log::debug(log::target::room, "remote data-track manager stopped");
  }
  void on(ev::Resuming& e) {
    if (s_.update_connection_state(ConnectionState::Reconnecting)) d_.dispatch(room_events::Reconnecting{});
    acknowledge(e);
  }
  void on(ev::Resumed& e) {
    (void)s_.update_connection_state(ConnectionState::Connected);
    d_.dispatch(room_events::Reconnected{});
    acknowledge(e);
    // The server may have lost them with the signalling connection.
    spawn_room_task("send_subscription_permission", resend_permissions(s_.local_participant()));
  }
  void on(ev::MediaTrack& e);
  void on(ev::SignalResumed& e) {
    spawn_room_task("send_sync_state_task", send_sync_state_task(s_.shared_from_this(), std::move(e.tx)));
  }
  void on(ev::Restarting& e) {
    for (const auto& remote : table_.remotes()) s_.handle_participant_disconnected(remote);
    if (s_.update_connection_state(ConnectionState::Reconnecting)) d_.dispatch(room_events::Reconnecting{});
    acknowledge(e);
  }
  void on(ev::SignalRestarted& e) {
    if (e.join_response) {
      const auto& join = *e.join_response;
      if (join.has_participant()) (void)table_.update_local(join.participant());
      handle_participant_update(table_, join.other_participants());
      if (join.has_room()) s_.update_info(join.room());
    }
    acknowledge(e);
  }
  void on(ev::Restarted& e);
  void on(ev::RpcRequest& e);
  void on(ev::RpcAck& e) { (void)s_.rpc_calls().acknowledge(e.request_id); }
  void on(ev::RpcResponse& e) {
    livekit::RpcResponse response;
    response.set_request_id(e.request_id);
    if (e.error)
      *response.mutable_error() = *e.error;
    else
      response.set_payload(e.payload.value_or(""));
    (void)s_.rpc_calls().respond(e.request_id, rpc_response_value(response));
  }
  void on(ev::SubscribedQualityUpdate& e);

 private:
  // Starts `task` as one of the room's tasks; dropped once the room has
  // closed.
  void spawn_room_task(std::string name, asio::awaitable<void> task) {
    if (auto& handle = s_.handle()) handle->tasks->spawn(std::move(name), std::move(task));
  }

  RoomSession& s_;
  SessionTable table_;
  Dispatcher& d_;
};

void EngineEventArms::on(ev::ConnectionQuality& e) {
  for (const auto& update : e.updates) {
    if (!update) continue;
    if (!sid::is_participant(update->participant_sid())) {
      log::warn(log::target::room, "skipping connection quality with an invalid sid: {}", update->participant_sid());
      continue;
    }
    auto p = table_.participant_by_sid(update->participant_sid());
    if (!p) continue;
    const auto quality = quality_from(update->quality());
    p->set_connection_quality(quality);
    d_.dispatch(room_events::ConnectionQualityChanged{*p, quality});
  }
}

void EngineEventArms::on(ev::Transcription& e) {
  std::optional<Participant> sender;
  if (e.participant_identity == s_.local_participant().identity())
    sender = s_.local_participant();
  else
    sender = s_.remote_by_identity(e.participant_identity);
  std::optional<TrackPublication> publication;
  if (!sid::is_track(e.track_sid))
    log::warn(log::target::room, "transcription with an invalid track sid: {}", e.track_sid);
  else if (sender)
    publication = sender->get_track_publication(e.track_sid);
  d_.dispatch(room_events::TranscriptionReceived{sender, publication, e.segments});
}

void EngineEventArms::on(ev::DataStreamHeader& e) {
  if (!e.header) return;
  if (auto sender = s_.remote_by_identity(e.participant_identity))
    sender->set_data_encryption_status(e.encryption_type != 0);
  const auto& topic = e.header->topic();
  if (topic != "lk.rpc_request" && topic != "lk.rpc_response")
    d_.dispatch(room_events::StreamHeaderReceived{e.header, e.participant_identity});
  s_.incoming_streams()->handle_header(*e.header, e.participant_identity);
}

void EngineEventArms::on(ev::MediaTrack& e) {
  if (!e.track) return;
  MediaTrackOrigin origin;
  origin.stream_id = e.stream;
  origin.track_id = e.track->id();
  if (auto session = s_.rtc_engine()->current_session(); session && session->single_pc_mode()) {
    origin.single_pc = true;
    origin.mid_track_ids = session->mid_track_ids();
  }
  if (e.transceiver) origin.mid = e.transceiver->mid();
  auto ids = resolve_media_track(origin);
  if (!ids) return;
  auto owner = s_.remote_by_sid(ids->participant_sid);
  if (!owner) {
    log::error(log::target::room, "received track from an unknown participant: {}",
               sid::participant_debug(ids->participant_sid));
    return;
  }
  spawn_room_task("add_subscribed_media_track",
                  attach_track_task(s_.shared_from_this(), *owner, ids->track_sid, e.track, e.transceiver));
}

void EngineEventArms::on(ev::Restarted& e) {
  acknowledge(e);
  // The new session's server knows none of our data tracks: the local
  // manager asks for them again. A stopped manager has nothing to ask for.
  (void)s_.local_data_tracks()->send_input(signal::RestartInput{});
  (void)s_.remote_data_tracks()->send_input(signal::RestartInput{});
  auto& handle = s_.handle();
  if (!handle) return;
  RepublishRun run = s_.next_republish_run(handle->tasks->stop_token());
  const async::CancelToken ended = run.ended;
  auto republishing = republish_tracks_task(s_.shared_from_this(), std::move(run));
  // Not started: no later republish may wait for it.
  if (!handle->tasks->spawn("republish_tracks_task", std::move(republishing))) ended.cancel();
}

void EngineEventArms::on(ev::RpcRequest& e) {
  if (e.caller_identity.empty()) {
    log::warn(log::target::room, "Received RPC request with null caller identity");
    return;
  }
  RpcPublish publish = [engine = s_.rtc_engine()](livekit::DataPacket packet) {
    return publish_reliable(engine, std::move(packet));
  };
  // Answered beside the event loop, as one of the room's tasks.
  spawn_room_task("rpc_request_task", serve_rpc_request(std::move(publish), std::move(e)));
}

void EngineEventArms::on(ev::SubscribedQualityUpdate& e) {
  // Only video senders have layers to turn on and off, and this layer has
  // none: every update ends at the check for a local video track.
  if (!s_.options().dynacast || !e.update) return;
  const auto& sid = e.update->track_sid();
  if (!sid::is_track(sid))
    log::warn(log::target::room, "dynacast: invalid track sid in subscribed quality update: {}", sid);
  else if (!s_.local_participant().get_track_publication(sid))
    log::warn(log::target::room, "dynacast: local track publication not found for sid {}", sid);
  else
    log::debug(log::target::room, "dynacast: track {} is not a local video track, ignoring quality update", sid);
}

}  // namespace

asio::awaitable<void> RoomSession::handle_engine_event(engine::EngineEvent event) {
  owner_.check("RoomSession::handle_engine_event");
  EngineEventArms arms(*this);
  std::visit([&arms](auto& e) { arms.on(e); }, event);
  co_return;
}

}  // namespace tl::room
