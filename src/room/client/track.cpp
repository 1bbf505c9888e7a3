#include "room/client/track.hpp"

#include <array>
#include <utility>

#include "room/client/sid.hpp"
#include "room/engine/lk_runtime.hpp"

namespace tl::room {

namespace {

std::vector<std::int32_t> known(const google::protobuf::RepeatedField<int>& values, int highest) {
  std::vector<std::int32_t> out;
  for (int v : values)
    if (v >= 0 && v <= highest) out.push_back(v);
  return out;
}

RoomResult<TrackKind> kind_of(const livekit::TrackInfo& info) {
  switch (info.type()) {
    case livekit::AUDIO: return TrackKind::Audio;
    case livekit::VIDEO: return TrackKind::Video;
    default: return std::unexpected(RoomError::internal(std::string(kDataTracksRefused)));
  }
}

TrackSource source_of(int value) {
  return value >= 0 && value <= 4 ? static_cast<TrackSource>(value) : TrackSource::Unknown;
}

}  // namespace

std::string_view codec_name(VideoCodec codec) {
  static constexpr std::array<std::string_view, 5> kNames = {"vp8", "h264", "vp9", "av1", "h265"};
  auto i = static_cast<std::size_t>(codec);
  return i < kNames.size() ? kNames[i] : "vp8";
}

std::vector<std::int32_t> packet_trailer_features(const TrackPublishOptions& o) {
  std::vector<std::int32_t> out;
  if (o.packet_trailer_user_timestamp) out.push_back(livekit::PTF_USER_TIMESTAMP);
  if (o.packet_trailer_frame_id) out.push_back(livekit::PTF_FRAME_ID);
  if (o.packet_trailer_user_data) out.push_back(livekit::PTF_USER_DATA);
  return out;
}

RoomResult<LocalTrack> LocalTrack::create_audio_track(std::shared_ptr<rtc::AudioSource> source) {
  auto factory = engine::LkRuntime::instance()->pc_factory();
  if (!factory) return std::unexpected(RoomError(RoomError::Rtc{factory.error()}));
  auto core = std::make_shared<TrackCore>();
  core->name = "audio";
  core->kind = TrackKind::Audio;
  core->audio = (*factory)->create_audio_track(rtc::create_random_uuid(), source);
  core->audio_source = std::move(source);
  return LocalTrack(std::move(core));
}

LocalTrack LocalTrack::create_video_track(std::string name, std::uint32_t width, std::uint32_t height) {
  auto core = std::make_shared<TrackCore>();
  core->name = std::move(name);
  core->kind = TrackKind::Video;
  core->video_width = width;
  core->video_height = height;
  return LocalTrack(std::move(core));
}

std::string LocalTrack::sid() const {
  std::shared_lock lock(core_->mutex);
  return core_->sid;
}
std::string LocalTrack::name() const {
  std::shared_lock lock(core_->mutex);
  return core_->name;
}
TrackKind LocalTrack::kind() const {
  std::shared_lock lock(core_->mutex);
  return core_->kind;
}
TrackSource LocalTrack::source() const {
  std::shared_lock lock(core_->mutex);
  return core_->source;
}
bool LocalTrack::is_muted() const {
  std::shared_lock lock(core_->mutex);
  return core_->muted;
}
std::vector<std::int32_t> LocalTrack::audio_features() const {
  std::shared_lock lock(core_->mutex);
  return core_->audio_features;
}
std::string LocalTrack::rtc_id() const {
  // Video tracks have no media track here; their cid is derived from the
  // core's address so that two of them never collide.
  if (core_->audio) return core_->audio->id();
  return "video-" + std::to_string(reinterpret_cast<std::uintptr_t>(core_.get()));
}
std::pair<std::uint32_t, std::uint32_t> LocalTrack::video_resolution() const {
  std::shared_lock lock(core_->mutex);
  return {core_->video_width, core_->video_height};
}
std::shared_ptr<rtc::RtpTransceiver> LocalTrack::transceiver() const {
  std::shared_lock lock(core_->mutex);
  return core_->transceiver;
}
void LocalTrack::set_transceiver(std::shared_ptr<rtc::RtpTransceiver> transceiver) const {
  std::unique_lock lock(core_->mutex);
  core_->transceiver = std::move(transceiver);
}

RoomResult<> LocalTrack::update_info(const livekit::TrackInfo& info) const {
  auto kind = kind_of(info);
  if (!kind) return std::unexpected(kind.error());
  if (!sid::is_track(info.sid())) return std::unexpected(RoomError::internal("invalid track sid: " + info.sid()));
  std::unique_lock lock(core_->mutex);
  core_->kind = *kind;
  core_->source = source_of(info.source());
  core_->name = info.name();
  core_->sid = info.sid();
  core_->audio_features = known(info.audio_features(), livekit::TF_PRECONNECT_BUFFER);
  return {};
}

void LocalTrack::set_muted(bool muted) const {
  std::shared_ptr<const TrackOwner> owner;
  {
    std::shared_lock lock(core_->mutex);
    owner = core_->owner;
  }
  if (!owner || owner->owner.on_owner()) {
    apply_muted(muted);
    return;
  }
  // Pushed, never posted: a room that has ended closes its inbox, and the
  // change is then applied here, as for a track no room holds.
  std::promise<void> applied;
  auto done = applied.get_future();
  if (!owner->inbox.push(TrackMute{*this, muted, std::move(applied)})) {
    apply_muted(muted);
    return;
  }
  if (owner->owner.on_owner_runtime()) return;
  try {
    done.get();
  } catch (const std::future_error&) {
    // The room ended with the change still queued.
    apply_muted(muted);
  }
}

void LocalTrack::apply_muted(bool muted) const {
  {
    std::unique_lock lock(core_->mutex);
    if (core_->muted == muted) return;
    core_->muted = muted;
    if (core_->audio) core_->audio->set_enabled(!muted);
  }
  (muted ? core_->muted_slot : core_->unmuted_slot).call();
}

void LocalTrack::enable() const {
  if (core_->audio) core_->audio->set_enabled(true);
}
void LocalTrack::disable() const {
  if (core_->audio) core_->audio->set_enabled(false);
}

void LocalTrack::set_owner(std::shared_ptr<const TrackOwner> owner) const {
  std::unique_lock lock(core_->mutex);
  core_->owner = std::move(owner);
}

void LocalTrack::set_mute_slots(SlotHandler muted, SlotHandler unmuted) const {
  core_->muted_slot.set(std::move(muted));
  core_->unmuted_slot.set(std::move(unmuted));
}

RoomResult<TrackPublication> TrackPublication::create(const livekit::TrackInfo& info, bool local, bool wanted) {
  auto kind = kind_of(info);
  if (!kind) return std::unexpected(kind.error());
  if (!sid::is_track(info.sid())) return std::unexpected(RoomError::internal("invalid track sid: " + info.sid()));
  auto core = std::make_shared<PublicationCore>();
  core->sid = info.sid();
  core->name = info.name();
  core->kind = *kind;
  core->source = source_of(info.source());
  core->encryption_type = static_cast<std::uint8_t>(info.encryption());
  bool codec_layers = false;
  for (const auto& c : info.codecs()) codec_layers = codec_layers || c.layers_size() > 1;
  core->simulcasted = info.simulcast() || info.layers_size() > 1 || codec_layers;
  core->width = info.width();
  core->height = info.height();
  core->mime_type = info.mime_type();
  core->muted = info.muted();
  core->audio_features = known(info.audio_features(), livekit::TF_PRECONNECT_BUFFER);
  core->packet_trailer_features = known(info.packet_trailer_features(), livekit::PTF_USER_DATA);
  core->info = info;
  core->local = local;
  if (!local) core->remote.emplace(wanted);
  return TrackPublication(std::move(core));
}

std::string TrackPublication::sid() const {
  std::shared_lock lock(core_->mutex);
  return core_->sid;
}
std::string TrackPublication::name() const {
  std::shared_lock lock(core_->mutex);
  return core_->name;
}
TrackKind TrackPublication::kind() const {
  std::shared_lock lock(core_->mutex);
  return core_->kind;
}
TrackSource TrackPublication::source() const {
  std::shared_lock lock(core_->mutex);
  return core_->source;
}
bool TrackPublication::simulcasted() const {
  std::shared_lock lock(core_->mutex);
  return core_->simulcasted;
}
std::pair<std::uint32_t, std::uint32_t> TrackPublication::dimensions() const {
  std::shared_lock lock(core_->mutex);
  return {core_->width, core_->height};
}
bool TrackPublication::is_muted() const {
  std::shared_lock lock(core_->mutex);
  return core_->muted;
}
bool TrackPublication::is_local() const { return core_->local; }
std::uint8_t TrackPublication::encryption_type() const {
  std::shared_lock lock(core_->mutex);
  return core_->encryption_type;
}
std::vector<std::int32_t> TrackPublication::audio_features() const {
  std::shared_lock lock(core_->mutex);
  return core_->audio_features;
}
std::vector<std::int32_t> TrackPublication::packet_trailer_features() const {
  std::shared_lock lock(core_->mutex);
  return core_->packet_trailer_features;
}
std::optional<LocalTrack> TrackPublication::track() const {
  std::shared_lock lock(core_->mutex);
  return core_->track;
}

void TrackPublication::set_track(std::optional<LocalTrack> track) const {
  core_->owner.check("TrackPublication::set_track");
  std::optional<LocalTrack> old;
  {
    std::unique_lock lock(core_->mutex);
    old = std::exchange(core_->track, track);
    if (track) core_->sid = track->sid();
  }
  // The track's slots are written outside the info lock. No slot is held
  // while its handler runs, so a mute that reaches this publication takes
  // its info lock with no other lock held.
  if (old) old->set_mute_slots(nullptr, nullptr);
  if (!track) return;
  // Weakly: the publication holds the track, so a strong hold from the
  // track's slots would keep both alive for good.
  auto forward = [weak = std::weak_ptr(core_)](bool muted) {
    auto core = weak.lock();
    if (!core) return;
    {
      std::unique_lock info(core->mutex);
      core->muted = muted;
    }
    TrackPublication self(core);
    (muted ? core->muted_handler : core->unmuted_handler).call(self);
  };
  track->set_mute_slots([forward] { forward(true); }, [forward] { forward(false); });
}

RoomResult<> TrackPublication::update_info(const livekit::TrackInfo& info) const {
  core_->owner.check("TrackPublication::update_info");
  auto kind = kind_of(info);
  if (!kind) return std::unexpected(kind.error());
  bool mute_changed = false;
  {
    std::unique_lock lock(core_->mutex);
    if (info.sid() != core_->sid)
      return std::unexpected(RoomError::internal("track info of another sid: " + info.sid()));
    core_->name = info.name();
    core_->kind = *kind;
    core_->source = source_of(info.source());
    core_->encryption_type = static_cast<std::uint8_t>(info.encryption());
    bool codec_layers = false;
    for (const auto& c : info.codecs()) codec_layers = codec_layers || c.layers_size() > 1;
    core_->simulcasted = info.simulcast() || info.layers_size() > 1 || codec_layers;
    core_->width = info.width();
    core_->height = info.height();
    core_->mime_type = info.mime_type();
    mute_changed = core_->muted != info.muted();
    core_->muted = info.muted();
    core_->audio_features = known(info.audio_features(), livekit::TF_PRECONNECT_BUFFER);
    core_->packet_trailer_features = known(info.packet_trailer_features(), livekit::PTF_USER_DATA);
    core_->info = info;
  }
  if (mute_changed) run_mute_handler(info.muted());
  return {};
}

livekit::TrackInfo TrackPublication::info() const {
  std::shared_lock lock(core_->mutex);
  return core_->info;
}

void TrackPublication::run_mute_handler(bool muted) const {
  (muted ? core_->muted_handler : core_->unmuted_handler).call(*this);
}

void TrackPublication::set_publish_options(TrackPublishOptions options) const {
  core_->owner.check("TrackPublication::set_publish_options");
  std::unique_lock lock(core_->mutex);
  core_->options = std::move(options);
}
TrackPublishOptions TrackPublication::publish_options() const {
  std::shared_lock lock(core_->mutex);
  return core_->options;
}

void TrackPublication::set_mute_handlers(PublicationHandler muted, PublicationHandler unmuted) const {
  core_->muted_handler.set(std::move(muted));
  core_->unmuted_handler.set(std::move(unmuted));
}

void TrackPublication::bind_owner(const async::OwnerCheck& owner) const {
  if (!core_->owner.bound()) core_->owner = owner;
  if (core_->remote) core_->remote->bind_owner(owner);
}

}  // namespace tl::room
