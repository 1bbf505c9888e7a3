#include "room/client/room.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/next_or_stop.hpp"
#include "platform/async/race.hpp"
#include "platform/async/run_on.hpp"
#include "room/client/dynacast.hpp"
#include "room/client/plugin_registry.hpp"
#include "room/client/sid.hpp"
#include "room/engine/reported_task.hpp"
#include "room/engine/room_tasks.hpp"

namespace tl::room {

namespace asio = boost::asio;

namespace {

// How long the close gives the room's tasks to end before it aborts them.
constexpr auto kTaskCloseLimit = std::chrono::seconds(15);

std::optional<std::string> room_sid(const std::string& sid) {
  if (sid.size() >= 3 && sid.starts_with("RM_")) return sid;
  return std::nullopt;
}

engine::EngineOptions engine_options(const RoomOptions& o) {
  engine::EngineOptions e;
  e.rtc_config = o.rtc_config;
  e.signal_options.sdk = o.sdk;
  if (!o.sdk_version.empty()) e.signal_options.sdk_version = o.sdk_version;
  e.signal_options.other_sdks = o.other_sdks.value_or("");
  e.signal_options.connect_timeout = o.signal_timeout;
  e.signal_options.auto_subscribe = o.auto_subscribe;
  e.signal_options.adaptive_stream = o.adaptive_stream;
  e.signal_options.single_peer_connection = o.single_peer_connection;
  e.signal_options.legacy_client_protocol = o.legacy_client_protocol;
  e.signal_options.region_cache = o.region_cache;
  e.join_retries = o.join_retries;
  e.pc_ready_timeout = o.pc_ready_timeout;
  return e;
}

// Forwards the participant's slots to the dispatcher (the encryption slot
// only for remote participants).
void wire_participant(const Participant& p, const std::shared_ptr<Dispatcher>& d, bool encryption_slot) {
  auto& ev = p.events();
  ev.track_muted.set([d](const Participant& who, const TrackPublication& pub) {
    d->dispatch(room_events::TrackMuted{who, pub});
  });
  ev.track_unmuted.set([d](const Participant& who, const TrackPublication& pub) {
    d->dispatch(room_events::TrackUnmuted{who, pub});
  });
  ev.metadata_changed.set([d](const Participant& who, const std::string& old, const std::string& now) {
    d->dispatch(room_events::ParticipantMetadataChanged{who, old, now});
  });
  ev.attributes_changed.set([d](const Participant& who, const std::map<std::string, std::string>& changed) {
    d->dispatch(room_events::ParticipantAttributesChanged{who, changed});
  });
  ev.name_changed.set([d](const Participant& who, const std::string& old, const std::string& now) {
    d->dispatch(room_events::ParticipantNameChanged{who, old, now});
  });
  if (encryption_slot)
    ev.encryption_status_changed.set([d](const Participant& who, bool encrypted) {
      d->dispatch(room_events::ParticipantEncryptionStatusChanged{who, encrypted});
    });
  ev.permission_changed.set([d](const Participant& who, const std::optional<ParticipantPermission>& permission) {
    d->dispatch(room_events::ParticipantPermissionChanged{who, permission});
  });
}

// Sends the local participant's mute changes one after another, in the
// order they were made, so the server ends in the last state.
asio::awaitable<void> mute_task(std::shared_ptr<engine::RtcEngine> engine, async::Queue<MuteRequest>::Receiver requests,
                                async::CancelToken stop) {
  while (auto request = co_await async::next_or_stop(requests, stop)) {
    std::string sid = request->sid;
    auto sending = engine->mute_track(std::move(sid), request->muted);
    auto sent = co_await std::move(sending);
    if (!sent)
      log::error(log::target::participant, "could not {} track: {}", request->muted ? "mute" : "unmute",
                 sent.error().text());
  }
}

// Applies the mutes of our published tracks made off the owner, in the order
// made, and tells each maker that waits.
asio::awaitable<void> track_mute_task(async::Queue<TrackMute>::Receiver mutes, async::CancelToken stop) {
  while (auto mute = co_await async::next_or_stop(mutes, stop)) {
    mute->track.set_muted(mute->muted);
    mute->applied.set_value();
  }
}

// The remote data-track manager's notices as room events.
class DataTrackNotices : public engine::RemoteDataTrackNoticeSink {
 public:
  explicit DataTrackNotices(std::shared_ptr<Dispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}
  void dispatch(engine::RemoteDataTrackNotice notice) override {
    if (auto* published = std::get_if<signal::RemoteTrackPublished>(&notice))
      dispatcher_->dispatch(room_events::DataTrackOutputA{std::move(*published)});
    else
      dispatcher_->dispatch(room_events::DataTrackOutputB{std::get<signal::RemoteTrackUnpublished>(std::move(notice))});
  }

 private:
  std::shared_ptr<Dispatcher> dispatcher_;
};

// Ends the engine unless the connect that started it finishes: a caller
// that gives up part way leaves no joined session behind.
struct EngineCloseGuard {
  std::shared_ptr<engine::RtcEngine> engine;
  std::shared_ptr<async::TaskGroup> closer;
  bool keep = false;
  ~EngineCloseGuard() {
    if (keep || !engine) return;
    auto task = [](std::shared_ptr<engine::RtcEngine> e,
                   std::shared_ptr<async::TaskGroup> group) -> asio::awaitable<void> {
      co_await e->close(engine::DisconnectReason::ClientInitiated);
      (void)group;
    };
    closer->spawn("abandoned_connect_close", task(engine, closer));
  }
};

// Aggregates that own resources are built outside coroutines (GCC 12).
RoomHandle make_handle(std::unique_ptr<async::TaskGroup> tasks) { return RoomHandle{std::move(tasks)}; }
Room::Connected make_connected(std::shared_ptr<RoomSession> session, async::Queue<RoomEvent>::Receiver events) {
  return Room::Connected{Room(std::move(session)), std::move(events)};
}

}  // namespace

RoomInfo room_info_from(const livekit::Room& room) {
  RoomInfo info;
  info.sid = room_sid(room.sid());
  info.name = room.name();
  info.metadata = room.metadata();
  info.creation_time_ms = room.creation_time_ms();
  info.empty_timeout = room.empty_timeout();
  info.departure_timeout = room.departure_timeout();
  info.max_participants = room.max_participants();
  info.num_publishers = room.num_publishers();
  info.num_participants = room.num_participants();
  info.active_recording = room.active_recording();
  return info;
}

bool RoomSidPromise::resolve(std::string sid) {
  owner_.check("RoomSidPromise::resolve");
  if (resolved_.is_cancelled()) return false;
  sid_ = std::move(sid);
  resolved_.cancel();
  return true;
}

std::optional<std::string> RoomSidPromise::get() const {
  if (!resolved_.is_cancelled()) return std::nullopt;
  return sid_;
}

asio::awaitable<std::string> RoomSidPromise::wait() const {
  co_await resolved_.cancelled();
  co_return *sid_;
}

RoomSession::RoomSession(asio::any_io_executor exec, RoomOptions options, std::shared_ptr<engine::RtcEngine> engine,
                         LocalParticipant local, RoomInfo info, std::shared_ptr<E2eeManager> e2ee)
    : strand_(engine ? engine->strand() : async::new_strand(exec)),
      owner_(strand_),
      options_(std::move(options)),
      engine_(std::move(engine)),
      local_(std::move(local)),
      info_(std::move(info)),
      e2ee_(std::move(e2ee)),
      incoming_streams_(
          std::make_shared<IncomingStreamManager>(options_.incoming_stream_setting.value_or(IncomingStreamLimits{}))),
      background_(strand_, async::TaskGroup::Strands::shared) {
  if (info_.sid) sid_promise_.resolve(*info_.sid);
  sid_promise_.bind_owner(strand_);
  dispatcher_->bind_owner(strand_);
  incoming_streams_->bind_owner(strand_);
  rpc_calls_.bind_owner(strand_);
  local_.bind_owner(strand_);
  auto [tx, rx] = async::Queue<OutgoingPackets>::create();
  outgoing_packets_ = std::move(tx);
  outgoing_packets_rx_.emplace(std::move(rx));
}

RoomSession::~RoomSession() = default;

RoomInfo RoomSession::info() const {
  std::shared_lock lock(view_mutex_);
  return info_;
}

ConnectionState RoomSession::connection_state() const {
  std::shared_lock lock(view_mutex_);
  return state_;
}

std::map<std::string, Participant> RoomSession::remote_participants() const {
  std::shared_lock lock(view_mutex_);
  return remote_;
}

// The owner is the only writer, so its own reads need no lock and the events
// go out after it, in the order of the changes.
bool RoomSession::update_connection_state(ConnectionState state) {
  owner_.check("RoomSession::update_connection_state");
  if (state_ == state) return false;
  {
    std::unique_lock lock(view_mutex_);
    state_ = state;
  }
  dispatcher_->dispatch(room_events::ConnectionStateChanged{state});
  return true;
}

void RoomSession::update_info(const livekit::Room& room) {
  owner_.check("RoomSession::update_info");
  std::optional<room_events::RoomMetadataChanged> metadata_changed;
  std::optional<RoomInfo> updated;
  {
    std::unique_lock lock(view_mutex_);
    update_info_locked(room, metadata_changed, updated);
  }
  if (metadata_changed) dispatcher_->dispatch(std::move(*metadata_changed));
  if (updated) dispatcher_->dispatch(room_events::RoomUpdated{std::move(*updated)});
}

void RoomSession::update_info_locked(const livekit::Room& room,
                                     std::optional<room_events::RoomMetadataChanged>& metadata_changed,
                                     std::optional<RoomInfo>& updated) {
  bool changed = false;
  if (info_.metadata != room.metadata()) {
    auto old = std::exchange(info_.metadata, room.metadata());
    metadata_changed = room_events::RoomMetadataChanged{old, info_.metadata};
    changed = true;
  }
  if (!room.sid().empty()) {
    info_.sid = room_sid(room.sid());
    if (info_.sid) sid_promise_.resolve(*info_.sid);
  }
  auto set = [&](auto& field, const auto& value) {
    if (field == value) return;
    field = value;
    changed = true;
  };
  set(info_.name, room.name());
  set(info_.empty_timeout, room.empty_timeout());
  set(info_.departure_timeout, room.departure_timeout());
  set(info_.max_participants, room.max_participants());
  set(info_.num_participants, room.num_participants());
  set(info_.num_publishers, room.num_publishers());
  set(info_.active_recording, room.active_recording());
  info_.creation_time_ms = room.creation_time_ms();
  if (changed) updated = info_;
}

RoomResult<Participant> RoomSession::create_participant(const livekit::ParticipantInfo& info) {
  if (!sid::is_participant(info.sid()))
    return std::unexpected(RoomError::internal("invalid participant sid: " + info.sid()));
  owner_.check("RoomSession::create_participant");
  Participant p(ParticipantInner::create(engine_, info), nullptr);
  p.bind_owner(strand_);
  wire_participant(p, dispatcher_, true);
  std::unique_lock lock(view_mutex_);
  remote_.insert_or_assign(info.identity(), p);
  return p;
}

void RoomSession::notify_token(const std::string& url, const std::string& token) {
  notify_plugins(url, token);
  dispatcher_->dispatch(room_events::TokenRefreshed{token});
}

void RoomSession::unpublish_remote(const Participant& participant, const std::string& sid) {
  auto removed = participant.remove_publication(sid);
  if (!removed) return;
  if (const auto& part = removed->remote()) {
    if (auto track = part->track()) {
      part->set_track(std::nullopt);
      track->set_enabled(false);
      e2ee_->remove_frame_cryptor(participant.identity(), sid);
      dispatcher_->dispatch(room_events::TrackUnsubscribed{*removed, participant, *track});
    }
  }
  dispatcher_->dispatch(room_events::TrackUnpublished{*removed, participant});
}

std::optional<Participant> RoomSession::remote_by_identity(std::string_view identity) const {
  std::shared_lock lock(view_mutex_);
  auto it = remote_.find(std::string(identity));
  if (it == remote_.end()) return std::nullopt;
  return it->second;
}

std::optional<Participant> RoomSession::remote_by_sid(std::string_view sid) const {
  std::shared_lock lock(view_mutex_);
  for (const auto& [identity, p] : remote_)
    if (p.sid() == sid) return p;
  return std::nullopt;
}

void RoomSession::handle_participant_disconnected(const Participant& participant) {
  owner_.check("RoomSession::handle_participant_disconnected");
  for (const auto& [sid, pub] : participant.track_publications()) unpublish_remote(participant, sid);
  {
    std::unique_lock lock(view_mutex_);
    auto it = remote_.find(participant.identity());
    // A newer participant of the same identity stays.
    if (it != remote_.end() && it->second.inner() == participant.inner()) remote_.erase(it);
  }
  incoming_streams_->participant_disconnected(participant.identity());
  rpc_calls_.participant_disconnected(participant.identity());
  dispatcher_->dispatch(room_events::ParticipantDisconnected{participant});
}

std::vector<Participant> RoomSession::active_speakers() const {
  std::shared_lock lock(view_mutex_);
  return active_speakers_;
}

void RoomSession::set_active_speakers(std::vector<Participant> speakers) {
  owner_.check("RoomSession::set_active_speakers");
  std::unique_lock lock(view_mutex_);
  active_speakers_ = std::move(speakers);
}

void RoomSession::set_buffered_amount_low_threshold(engine::DataPacketKind kind, std::uint64_t threshold) {
  owner_.check("RoomSession::set_buffered_amount_low_threshold");
  {
    std::unique_lock lock(view_mutex_);
    if (kind == engine::DataPacketKind::Lossy)
      info_.lossy_buffered_amount_low_threshold = threshold;
    else
      info_.reliable_buffered_amount_low_threshold = threshold;
  }
  dispatcher_->dispatch(room_events::DataChannelBufferedAmountLowThresholdChanged{kind, threshold});
}

namespace {
// The engine reads a publication's sid through this.
class PublicationSid : public engine::TrackPublicationRef {
 public:
  explicit PublicationSid(TrackPublication publication) : publication_(std::move(publication)) {}
  std::string sid() const override { return publication_.sid(); }

 private:
  TrackPublication publication_;
};
}  // namespace

asio::awaitable<RoomResult<>> RoomSession::set_subscribed(Participant participant, TrackPublication publication,
                                                          bool subscribe) {
  if (!publication.remote()) co_return std::unexpected(RoomError::internal("not a remote publication"));
  // The wish and the track let go of are the owner's to change, like the
  // server's reports that change them too.
  auto keep_wish = [this, &participant, &publication, subscribe] {
    const auto& part = publication.remote();
    part->set_wanted(subscribe);
    if (subscribe) return;
    if (auto track = part->track()) {
      part->set_track(std::nullopt);
      track->set_enabled(false);
      e2ee_->remove_frame_cryptor(participant.identity(), publication.sid());
      dispatcher_->dispatch(room_events::TrackUnsubscribed{publication, participant, *track});
    }
  };
  std::string name = "update_subscription_task";
  auto ref = std::make_shared<const PublicationSid>(publication);
  auto sending = engine::update_subscription_task(engine_, participant.sid(), std::move(ref), subscribe);
  co_return co_await spawn_request(std::move(name), std::move(sending), keep_wish);
}

asio::awaitable<RoomResult<>> RoomSession::spawn_request(std::string name_in, asio::awaitable<void> request_in,
                                                         std::function<void()> first_in) {
  // Moved out at once: GCC 12 may destroy by-value coroutine parameters twice.
  std::string name(std::move(name_in));
  asio::awaitable<void> request(std::move(request_in));
  std::function<void()> first(std::move(first_in));
  auto hand_over = [](RoomSession* self, std::string* name, asio::awaitable<void>* request,
                      std::function<void()>* first) -> asio::awaitable<RoomResult<>> {
    self->owner_.check("RoomSession::spawn_request");
    if (*first) (*first)();
    auto& handle = self->handle();
    if (!handle) co_return std::unexpected(RoomError::already_closed());
    handle->tasks->spawn(std::move(*name), std::move(*request));
    co_return RoomResult<>{};
  };
  // The caller's frame holds what the hop points at until it returns.
  auto self = shared_from_this();
  co_return co_await async::run_on(strand_, hand_over(self.get(), &name, &request, &first));
}

namespace {

// Settings not given stay 0: quality Low, no dimensions, fps or priority.
livekit::UpdateTrackSettings track_settings(const TrackPublication& publication) {
  livekit::UpdateTrackSettings settings;
  settings.add_track_sids(publication.sid());
  return settings;
}

asio::awaitable<void> send_track_settings(std::shared_ptr<engine::RtcEngine> engine,
                                          livekit::UpdateTrackSettings settings) {
  livekit::SignalRequest request;
  *request.mutable_track_setting() = std::move(settings);
  co_await engine->send_request(std::move(request));
}

asio::awaitable<void> send_video_quality(std::shared_ptr<engine::RtcEngine> engine,
                                         livekit::UpdateTrackSettings settings) {
  log::info(log::target::remote_participant, "subscriber: sending UpdateTrackSettings to SFU: track={}, quality={}",
            settings.track_sids(0), video_quality_name(settings.quality()));
  co_await send_track_settings(std::move(engine), std::move(settings));
}

}  // namespace

asio::awaitable<RoomResult<>> RoomSession::set_track_enabled(TrackPublication publication, bool enabled) {
  if (!publication.remote()) co_return std::unexpected(RoomError::internal("not a remote publication"));
  auto settings = track_settings(publication);
  settings.set_disabled(!enabled);
  auto [width, height] = publication.dimensions();
  settings.set_width(width);
  settings.set_height(height);
  std::string name = "track_settings_task";
  auto sending = send_track_settings(engine_, std::move(settings));
  co_return co_await spawn_request(std::move(name), std::move(sending));
}

asio::awaitable<RoomResult<>> RoomSession::update_track_settings(TrackPublication publication, std::uint32_t width,
                                                                 std::uint32_t height) {
  const auto& part = publication.remote();
  if (!part) co_return std::unexpected(RoomError::internal("not a remote publication"));
  auto track = part->track();
  auto settings = track_settings(publication);
  settings.set_disabled(!track || !track->rtc_track()->enabled());
  settings.set_width(width);
  settings.set_height(height);
  std::string name = "track_settings_task";
  auto sending = send_track_settings(engine_, std::move(settings));
  co_return co_await spawn_request(std::move(name), std::move(sending));
}

asio::awaitable<RoomResult<>> RoomSession::set_video_quality(TrackPublication publication,
                                                             livekit::VideoQuality quality) {
  if (!publication.remote()) co_return std::unexpected(RoomError::internal("not a remote publication"));
  auto settings = track_settings(publication);
  settings.set_quality(quality);
  std::string name = "video_quality_task";
  auto sending = send_video_quality(engine_, std::move(settings));
  co_return co_await spawn_request(std::move(name), std::move(sending));
}

PublicationWait RoomSession::publication_wait() const {
  std::shared_lock lock(view_mutex_);
  return publication_wait_;
}

void RoomSession::set_publication_wait(PublicationWait wait) {
  std::unique_lock lock(view_mutex_);
  publication_wait_ = wait;
}

void RoomSession::dispatch_moved() {
  owner_.check("RoomSession::dispatch_moved");
  dispatcher_->dispatch(room_events::Moved{info_});
}

std::optional<RoomHandle>& RoomSession::handle() {
  owner_.check("RoomSession::handle");
  return handle_;
}

RepublishRun RoomSession::next_republish_run(const async::CancelToken& room_stop) {
  owner_.check("RoomSession::next_republish_run");
  RepublishRun run;
  run.stop = room_stop.child();
  if (republish_) {
    republish_->stop.cancel();
    run.previous_ended = republish_->ended;
  }
  republish_ = RepublishRun{run.stop, run.ended, std::nullopt};
  return run;
}

asio::awaitable<RoomResult<>> RoomSession::close(engine::DisconnectReason reason) {
  std::optional<RoomHandle> handle = std::exchange(this->handle(), std::nullopt);
  if (!handle) co_return std::unexpected(RoomError::already_closed());
  for (const auto& [sid, publication] : local_.track_publications()) {
    std::string unpublished = sid;
    auto unpublishing = local_.unpublish_track(std::move(unpublished));
    auto removed = co_await std::move(unpublishing);
    if (!removed) log::warn(log::target::room, "could not unpublish {} while closing: {}", sid, removed.error().text());
  }
  co_await engine_->close(reason);
  e2ee_->cleanup();
  rpc_calls_.clear();
  async::Clock::duration limit = kTaskCloseLimit;
  co_await handle->tasks->close(limit);
  dispatcher_->clear();
  co_return RoomResult<>{};
}

async::OneShot<RoomResult<>>::Receiver RoomSession::start_close(engine::DisconnectReason reason) {
  auto [tx, rx] = async::OneShot<RoomResult<>>::create();
  auto body = [](std::shared_ptr<RoomSession> self, engine::DisconnectReason reason,
                 async::OneShot<RoomResult<>>::Sender reply) -> asio::awaitable<void> {
    auto result = co_await self->close(reason);
    (void)reply.send(std::move(result));
  };
  background_.spawn("room_close_task", body(shared_from_this(), reason, std::move(tx)));
  return std::move(rx);
}

asio::awaitable<RoomResult<>> Room::close() {
  auto done = session_->start_close(engine::DisconnectReason::ClientInitiated);
  auto result = co_await done.recv();
  if (!result) co_return std::unexpected(RoomError::internal("the close did not finish"));
  co_return std::move(*result);
}

asio::awaitable<void> engine_event_loop(EngineEventHandler handle, std::chrono::milliseconds slow_limit,
                                        async::Queue<engine::EngineEvent>::Receiver events, async::CancelToken stop) {
  while (auto event = co_await async::next_or_stop(events, stop)) {
    auto text = engine::engine_event_debug_text(*event);
    std::string name = "handle_engine_event";
    std::function<void()> on_slow = [&text] {
      log::error(log::target::room, "engine_event is taking too much time: {}", text);
    };
    auto handling = handle(std::move(*event));
    auto reported = engine::run_reported(std::move(handling), std::move(name), slow_limit, std::move(on_slow));
    auto ended = co_await std::move(reported);
    // A failed handler costs its event only; the room keeps handling.
    if (ended) log::error(log::target::room, "engine event handler failed ({}): {}", *ended, text);
  }
  // The engine's channel ended: wait for the close signal alone.
  if (!stop.is_cancelled()) co_await stop.cancelled();
  log::debug(log::target::room, "room_task closed");
}

asio::awaitable<void> room_task(std::shared_ptr<RoomSession> session,
                                async::Queue<engine::EngineEvent>::Receiver events, async::CancelToken stop) {
  const auto limit = session->options().slow_handler_report;
  // Each handler runs as a task of its own (for the slow report), on the
  // session's owner.
  EngineEventHandler handle = [session](engine::EngineEvent e) {
    return async::run_on(session->strand(), session->handle_engine_event(std::move(e)));
  };
  auto loop = engine_event_loop(std::move(handle), limit, std::move(events), std::move(stop));
  co_await std::move(loop);
}

asio::awaitable<void> e2ee_state_task(std::shared_ptr<RoomSession> session,
                                      async::Queue<E2eeStateReport>::Receiver reports, async::CancelToken stop) {
  while (auto report = co_await async::next_or_stop(reports, stop)) {
    std::optional<Participant> who;
    if (report->participant_identity == session->local_participant().identity())
      who = session->local_participant();
    else
      who = session->remote_by_identity(report->participant_identity);
    if (!who) continue;
    session->dispatcher()->dispatch(room_events::E2eeStateChanged{who, report->participant_identity, report->state});
  }
  if (!stop.is_cancelled()) co_await stop.cancelled();
}

asio::awaitable<void> incoming_data_stream_task(std::shared_ptr<Dispatcher> dispatcher,
                                                std::shared_ptr<IncomingStreamManager> manager,
                                                async::CancelToken stop) {
  auto streams = manager->output();
  while (auto stream = co_await async::next_or_stop(streams, stop)) {
    const auto& info = (*stream)->info();
    if (info.topic == "lk.rpc_request" || info.topic == "lk.rpc_response") {
      // Remote-procedure calls over streams are not served here.
      log::debug(log::target::room, "dropping a stream on {}", info.topic);
      continue;
    }
    if (info.text)
      dispatcher->dispatch(room_events::TextStreamOpened{*stream, info.topic, info.sender_identity});
    else
      dispatcher->dispatch(room_events::ByteStreamOpened{*stream, info.topic, info.sender_identity});
  }
  if (!stop.is_cancelled()) co_await stop.cancelled();
  manager->close();
}

asio::awaitable<void> outgoing_data_packet_task(PacketPublisher publish,
                                                async::Queue<OutgoingPackets>::Receiver requests,
                                                async::CancelToken stop) {
  while (auto request = co_await async::next_or_stop(requests, stop)) {
    RoomResult<> outcome;
    for (auto& packet : request->packets) {
      auto sent = co_await publish(std::move(packet));
      if (!sent) {
        outcome = std::unexpected(RoomError(std::move(sent.error())));
        break;
      }
    }
    (void)request->reply.send(std::move(outcome));
  }
  if (!stop.is_cancelled()) co_await stop.cancelled();
}

namespace {

// An encrypted track gets its frame cryptor before it is reported. What we
// asked for decides, not the server's answer: a sender is never left
// unsealed because the server said so.
void wire_local_publications(LocalPart& local, const std::shared_ptr<Dispatcher>& dispatcher,
                             const std::shared_ptr<E2eeManager>& e2ee) {
  local.local_track_published.set([dispatcher, e2ee](const Participant& p, const TrackPublication& pub) {
    log::debug(log::target::room, "local track published: {}", pub.sid());
    auto track = pub.track();
    e2ee->on_local_track_published(CryptorTrack{
        p.identity(), pub.sid(), pub.kind() == TrackKind::Audio ? rtc::MediaKind::Audio : rtc::MediaKind::Video,
        track ? track->transceiver() : nullptr, e2ee->encryption_type()});
    dispatcher->dispatch(room_events::LocalTrackPublished{p, pub, track});
  });
  local.local_track_unpublished.set([dispatcher, e2ee](const Participant& p, const TrackPublication& pub) {
    log::debug(log::target::room, "local track unpublished: {}", pub.sid());
    e2ee->remove_frame_cryptor(p.identity(), pub.sid());
    dispatcher->dispatch(room_events::LocalTrackUnpublished{pub, p});
  });
}

// The participants already in the room, with their publications.
void add_joined_participants(RoomSession& session, const livekit::JoinResponse& join) {
  for (const auto& info : join.other_participants()) {
    auto remote = session.create_participant(info);
    if (!remote) {
      log::warn(log::target::room, "ignoring a participant of the join: {}", remote.error().text());
      continue;
    }
    (void)remote->update_info(info);
    for (const auto& track : info.tracks()) {
      auto pub = TrackPublication::create(track, false, session.options().auto_subscribe);
      if (pub) remote->add_publication(*pub);
    }
  }
}

room_events::Connected connected_event(const RoomSession& session) {
  room_events::Connected first;
  for (const auto& [identity, p] : session.remote_participants()) {
    std::vector<TrackPublication> pubs;
    for (const auto& [sid, pub] : p.track_publications()) pubs.push_back(pub);
    first.participants_with_tracks.emplace_back(p, std::move(pubs));
  }
  return first;
}

// The room's long-lived tasks, in the group of its handle slot.
void start_room_tasks(async::TaskGroup& group, const std::shared_ptr<RoomSession>& session,
                      engine::RtcEngine::Connected& connected, LocalPart& local_part) {
  const auto& engine = connected.engine;
  const auto& dispatcher = session->dispatcher();
  async::TaskGroup* tasks = &group;
  const auto stop = tasks->stop_token();
  std::string streams_task_name = "incoming_data_stream_task";
  tasks->spawn(std::move(streams_task_name), incoming_data_stream_task(dispatcher, session->incoming_streams(), stop));
  std::string room_task_name = "room_task", mute_task_name = "mute_task";
  tasks->spawn(std::move(room_task_name), room_task(session, std::move(connected.events), stop));
  tasks->spawn(std::move(mute_task_name), mute_task(engine, local_part.mute_requests_rx, stop));
  std::string track_mute_name = "track_mute_task";
  tasks->spawn(std::move(track_mute_name), track_mute_task(std::move(local_part.track_mutes_rx), stop));
  std::string outgoing_name = "outgoing_data_packet_task";
  PacketPublisher publish = [engine](livekit::DataPacket packet) {
    return engine->publish_data(std::move(packet), engine::DataPacketKind::Reliable);
  };
  tasks->spawn(std::move(outgoing_name),
               outgoing_data_packet_task(std::move(publish), session->take_outgoing_packets(), stop));
  std::string e2ee_name = "e2ee_state_task";
  tasks->spawn(std::move(e2ee_name), e2ee_state_task(session, session->e2ee()->state_reports(), stop));
  std::string send_name = "data_track_send_task";
  engine::LocalDataTrackInputSink local_input = [m = session->local_data_tracks()](signal::LocalDataTrackInput in) {
    return m->send_input(std::move(in));
  };
  tasks->spawn(std::move(send_name), engine::data_track_send_task(engine, session->local_data_tracks()->output(),
                                                                  std::move(local_input), stop));
  std::string remote_name = "remote_data_track_task";
  engine::RemoteDataTrackInputSink remote_input = [m = session->remote_data_tracks()](signal::RemoteDataTrackInput in) {
    return m->send_input(std::move(in));
  };
  auto notices = std::make_shared<DataTrackNotices>(dispatcher);
  tasks->spawn(std::move(remote_name),
               engine::remote_data_track_task(engine, session->remote_data_tracks()->output(), std::move(remote_input),
                                              std::move(notices), stop));
}

// The joined session's first steps, on its owner: the participants of the
// join, the first events, then the room's tasks, which share the owner's
// strand and start once this returns. The subscriber's receiver comes back.
asio::awaitable<async::Queue<RoomEvent>::Receiver> open_session(const std::shared_ptr<RoomSession>* session_ptr,
                                                                engine::RtcEngine::Connected* connected,
                                                                LocalPart* local_part) {
  const std::shared_ptr<RoomSession>& session = *session_ptr;
  const auto& dispatcher = session->dispatcher();
  add_joined_participants(*session, connected->join);
  auto events = dispatcher->register_subscriber();
  dispatcher->dispatch(connected_event(*session));
  session->update_connection_state(ConnectionState::Connected);
  auto& handle = session->handle();
  handle = make_handle(std::make_unique<async::TaskGroup>(session->strand(), async::TaskGroup::Strands::shared));
  start_room_tasks(*handle->tasks, session, *connected, *local_part);
  co_return events;
}

}  // namespace

asio::awaitable<RoomResult<Room::Connected>> Room::connect(std::string url, std::string token, RoomOptions options) {
  auto exec = co_await asio::this_coro::executor;
  auto e2ee = E2eeManager::for_room(options.e2ee, options.encryption);
  engine::EngineOptions engine_opts = engine_options(options);
  // With either setting the engine opens encrypted data packets; it seals
  // outgoing ones only when the manager says `encryption` asked for it.
  std::shared_ptr<engine::E2eeManager> data_e2ee;
  if (e2ee->initialized()) data_e2ee = e2ee;
  // One runtime for every attempt; the engine keeps it while the room lives.
  auto runtime = engine::LkRuntime::instance();
  auto connecting = engine::RtcEngine::connect(std::move(url), std::move(token), std::move(engine_opts),
                                               std::move(data_e2ee), std::move(runtime));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(RoomError(std::move(connected.error())));
  auto closer = std::make_shared<async::TaskGroup>(exec);
  EngineCloseGuard guard{connected->engine, closer};
  const auto& join = connected->join;

  if (e2ee->key_provider()) e2ee->set_sif_trailer({join.sif_trailer().begin(), join.sif_trailer().end()});
  if (!join.has_participant() || !sid::is_participant(join.participant().sid()))
    co_return std::unexpected(RoomError::internal("join response without a valid local participant"));
  if (!join.has_room()) co_return std::unexpected(RoomError::internal("join response without a room"));

  auto local_part = std::make_shared<LocalPart>();
  local_part->encryption_type = e2ee->encryption_type();
  local_part->publish_timeout = options.publish_timeout;
  LocalParticipant local(ParticipantInner::create(connected->engine, join.participant()), local_part);

  auto session =
      std::make_shared<RoomSession>(exec, options, connected->engine, local, room_info_from(join.room()), e2ee);
  const auto& dispatcher = session->dispatcher();
  wire_local_publications(*local_part, dispatcher, e2ee);
  wire_participant(local, dispatcher, false);
  auto opening = open_session(&session, &*connected, local_part.get());
  auto events = co_await async::run_on(session->strand(), std::move(opening));
  guard.keep = true;
  co_return make_connected(std::move(session), std::move(events));
}

}  // namespace tl::room
