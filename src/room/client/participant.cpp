#include "room/client/participant.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "room/client/sid.hpp"

namespace tl::room {

namespace {

std::vector<std::uint8_t> kind_details_from(const livekit::ParticipantInfo& info) {
  std::vector<std::uint8_t> out;
  for (int d : info.kind_details())
    if (d >= 0 && d <= 5) out.push_back(static_cast<std::uint8_t>(d));
  return out;
}

std::vector<ClientCapability> capabilities_from(const livekit::ParticipantInfo& info) {
  std::vector<ClientCapability> out;
  for (int c : info.capabilities())
    if (auto cap = client_capability_from_i32(c)) out.push_back(*cap);
  return out;
}

std::map<std::string, std::string> attributes_from(const livekit::ParticipantInfo& info) {
  return {info.attributes().begin(), info.attributes().end()};
}

std::uint8_t disconnect_reason_from(int value) {
  return value >= 0 && value <= 16 ? static_cast<std::uint8_t>(value) : 0;
}

}  // namespace

ParticipantState participant_state_from(int value) {
  return value >= 0 && value <= 3 ? static_cast<ParticipantState>(value) : ParticipantState::Joining;
}

ParticipantKind participant_kind_from(int value) {
  static constexpr std::uint8_t kTable[] = {0, 1, 2, 3, 4, 0, 0, 5, 6};
  if (value < 0 || value >= static_cast<int>(std::size(kTable))) return ParticipantKind::Standard;
  return static_cast<ParticipantKind>(kTable[value]);
}

Result<ClientCapability> client_capability_from_i32(std::int32_t value) {
  if (value < 0 || value > 2) return std::unexpected(Failure("unknown client capability"));
  return static_cast<ClientCapability>(value);
}

ParticipantPermission permission_from(const livekit::ParticipantPermission& p) {
  ParticipantPermission out;
  out.can_subscribe = p.can_subscribe();
  out.can_publish = p.can_publish();
  out.can_publish_data = p.can_publish_data();
  out.hidden = p.hidden();
  out.recorder = p.recorder();
  out.can_update_metadata = p.can_update_metadata();
  out.agent = p.agent();
  out.can_subscribe_metrics = p.can_subscribe_metrics();
  out.can_manage_agent_session = p.can_manage_agent_session();
  out.can_publish_sources.assign(p.can_publish_sources().begin(), p.can_publish_sources().end());
  return out;
}

std::shared_ptr<ParticipantInner> ParticipantInner::create(std::shared_ptr<engine::RtcEngine> engine,
                                                           const livekit::ParticipantInfo& info) {
  auto inner = std::make_shared<ParticipantInner>();
  inner->rtc_engine = std::move(engine);
  auto& s = inner->info;
  s.sid = info.sid();
  s.identity = info.identity();
  s.name = info.name();
  s.state = participant_state_from(info.state());
  s.metadata = info.metadata();
  s.attributes = attributes_from(info);
  s.kind = participant_kind_from(info.kind());
  s.kind_details = kind_details_from(info);
  s.joined_at_ms = info.joined_at_ms();
  if (info.has_permission()) s.permission = permission_from(info.permission());
  s.client_protocol = static_cast<std::uint32_t>(info.client_protocol());
  s.client_capabilities = capabilities_from(info);
  return inner;
}

std::string Participant::sid() const {
  std::shared_lock lock(inner_->view_mutex);
  return inner_->info.sid;
}
std::string Participant::identity() const {
  std::shared_lock lock(inner_->view_mutex);
  return inner_->info.identity;
}
std::string Participant::name() const {
  std::shared_lock lock(inner_->view_mutex);
  return inner_->info.name;
}
std::string Participant::metadata() const {
  std::shared_lock lock(inner_->view_mutex);
  return inner_->info.metadata;
}
ParticipantState Participant::state() const {
  std::shared_lock lock(inner_->view_mutex);
  return inner_->info.state;
}
ParticipantInfoState Participant::info() const {
  std::shared_lock lock(inner_->view_mutex);
  return inner_->info;
}
bool Participant::is_encrypted() const {
  std::shared_lock lock(inner_->view_mutex);
  return inner_->encrypted;
}

std::map<std::string, TrackPublication> Participant::track_publications() const {
  std::shared_lock lock(inner_->view_mutex);
  return inner_->publications;
}

std::optional<TrackPublication> Participant::get_track_publication(const std::string& sid) const {
  std::shared_lock lock(inner_->view_mutex);
  auto it = inner_->publications.find(sid);
  if (it == inner_->publications.end()) return std::nullopt;
  return it->second;
}

void Participant::bind_owner(const boost::asio::any_io_executor& owner) const {
  inner_->owner.bind(owner);
  if (!local_) return;
  local_->owner_executor = owner;
  local_->owner.bind(owner);
  auto [mutes, mutes_rx] = async::Queue<TrackMute>::create();
  local_->track_owner = std::make_shared<const TrackOwner>(TrackOwner{async::OwnerCheck(owner), std::move(mutes)});
  local_->track_mutes_rx = std::move(mutes_rx);
}

RoomResult<> Participant::update_info(const livekit::ParticipantInfo& info) const {
  if (!sid::is_participant(info.sid())) {
    log::warn(log::target::participant, "ignoring participant info with an invalid sid: {:?}", info.sid());
    return std::unexpected(RoomError::internal("invalid participant sid: " + info.sid()));
  }
  inner_->owner.check("Participant::update_info");
  // The owner is the only writer: it reads the record unlocked, writes it
  // under the view lock, and reports the changes once the lock is released.
  const auto& s = inner_->info;
  std::optional<std::pair<std::string, std::string>> name_change, metadata_change;
  if (s.name != info.name()) name_change.emplace(s.name, info.name());
  if (s.metadata != info.metadata()) metadata_change.emplace(s.metadata, info.metadata());
  auto attributes = attributes_from(info);
  std::map<std::string, std::string> changed;
  for (const auto& [k, v] : attributes) {
    auto it = s.attributes.find(k);
    if (it == s.attributes.end() || it->second != v) changed[k] = v;
  }
  for (const auto& [k, v] : s.attributes)
    if (!attributes.contains(k)) changed[k] = "";
  std::optional<ParticipantPermission> permission;
  if (info.has_permission()) permission = permission_from(info.permission());
  const bool permission_changed = permission != s.permission;
  {
    std::unique_lock lock(inner_->view_mutex);
    auto& w = inner_->info;
    w.state = participant_state_from(info.state());
    w.disconnect_reason = disconnect_reason_from(info.disconnect_reason());
    w.kind = participant_kind_from(info.kind());
    w.kind_details = kind_details_from(info);
    w.sid = info.sid();
    w.identity = info.identity();
    w.joined_at_ms = info.joined_at_ms();
    w.name = info.name();
    w.metadata = info.metadata();
    w.attributes = std::move(attributes);
    w.permission = permission;
    w.client_protocol = static_cast<std::uint32_t>(info.client_protocol());
    w.client_capabilities = capabilities_from(info);
  }
  auto& ev = *inner_->events;
  if (name_change) ev.name_changed.call(*this, name_change->first, name_change->second);
  if (metadata_change) ev.metadata_changed.call(*this, metadata_change->first, metadata_change->second);
  if (!changed.empty()) ev.attributes_changed.call(*this, changed);
  if (permission_changed) ev.permission_changed.call(*this, permission);
  return {};
}

void Participant::set_speaking(bool speaking) const {
  inner_->owner.check("Participant::set_speaking");
  std::unique_lock lock(inner_->view_mutex);
  inner_->info.speaking = speaking;
}
void Participant::set_audio_level(float level) const {
  inner_->owner.check("Participant::set_audio_level");
  std::unique_lock lock(inner_->view_mutex);
  inner_->info.audio_level = level;
}
void Participant::set_connection_quality(ConnectionQuality quality) const {
  inner_->owner.check("Participant::set_connection_quality");
  std::unique_lock lock(inner_->view_mutex);
  inner_->info.connection_quality = quality;
}

void Participant::add_publication(const TrackPublication& publication) const {
  inner_->owner.check("Participant::add_publication");
  // The record holds the publication, so the forwarders only watch the
  // record (and the local part): holding them would keep every participant
  // still in a room when it closes alive for good. A participant gone
  // reports nothing more.
  auto forwarder = [weak_inner = std::weak_ptr<ParticipantInner>(inner_), weak_local = std::weak_ptr<LocalPart>(local_),
                    has_local = local_ != nullptr](bool muted) {
    return [weak_inner, weak_local, has_local, muted](const TrackPublication& pub) {
      std::shared_ptr<ParticipantInner> inner = weak_inner.lock();
      std::shared_ptr<LocalPart> local = weak_local.lock();
      if (!inner || (has_local && !local)) return;
      inner->owner.check("Participant: a publication's mute");
      Participant self(inner, local);
      auto handler = (muted ? inner->events->track_muted : inner->events->track_unmuted).get();
      if (!handler) return;
      if (local && pub.is_local()) (void)local->mute_requests.push(MuteRequest{pub.sid(), muted});
      (*handler)(self, pub);
    };
  };
  publication.set_mute_handlers(forwarder(true), forwarder(false));
  // From here the room's owner is the only writer of the publication.
  publication.bind_owner(inner_->owner);
  {
    std::unique_lock lock(inner_->view_mutex);
    inner_->publications.insert_or_assign(publication.sid(), publication);
  }
  update_encryption_status();
}

std::optional<TrackPublication> Participant::remove_publication(const std::string& sid) const {
  inner_->owner.check("Participant::remove_publication");
  std::optional<TrackPublication> removed;
  {
    std::unique_lock lock(inner_->view_mutex);
    if (auto it = inner_->publications.find(sid); it != inner_->publications.end()) {
      removed = std::move(it->second);
      inner_->publications.erase(it);
    }
  }
  if (!removed) {
    log::warn(log::target::participant, "could not find publication to remove: TrackSid({:?})", sid);
  } else {
    removed->set_mute_handlers(nullptr, nullptr);
  }
  update_encryption_status();
  return removed;
}

void Participant::update_encryption_status() const {
  inner_->owner.check("Participant::update_encryption_status");
  bool encrypted = !inner_->publications.empty();
  for (const auto& [sid, pub] : inner_->publications) encrypted = encrypted && pub.encryption_type() != 0;
  encrypted = encrypted && inner_->data_encrypted.value_or(true);
  if (inner_->encrypted == encrypted) return;
  {
    std::unique_lock lock(inner_->view_mutex);
    inner_->encrypted = encrypted;
  }
  inner_->events->encryption_status_changed.call(*this, encrypted);
}

void Participant::set_data_encryption_status(bool encrypted) const {
  inner_->owner.check("Participant::set_data_encryption_status");
  auto& state = inner_->data_encrypted;
  if (!state) {
    state = encrypted;
  } else if (*state && !encrypted) {
    state = false;
  } else {
    return;
  }
  update_encryption_status();
}

}  // namespace tl::room
