#include "room/client/remote_track.hpp"

#include "room/client/sid.hpp"

namespace tl::room {

struct RemoteTrack::Core {
  std::shared_ptr<rtc::RemoteTrack> track;
  // Every writer runs on the owner, bound by the part that takes the track.
  async::OwnerCheck owner;
  // The view lock: guards the info below, which the owner writes and the
  // getters read on any thread.
  mutable std::mutex mutex;
  std::string sid;
  std::string name;
  bool muted = false;
  std::shared_ptr<rtc::RtpTransceiver> transceiver;
  HandlerSlot<void(const RemoteTrack&)> muted_handler;
  HandlerSlot<void(const RemoteTrack&)> unmuted_handler;
};

RemoteTrack::RemoteTrack(std::shared_ptr<rtc::RemoteTrack> track, std::string sid, std::string name,
                         std::shared_ptr<rtc::RtpTransceiver> transceiver)
    : core_(std::make_shared<Core>()) {
  core_->track = std::move(track);
  core_->sid = std::move(sid);
  core_->name = std::move(name);
  core_->transceiver = std::move(transceiver);
}

std::string RemoteTrack::sid() const {
  std::lock_guard lock(core_->mutex);
  return core_->sid;
}
std::string RemoteTrack::name() const {
  std::lock_guard lock(core_->mutex);
  return core_->name;
}
rtc::MediaKind RemoteTrack::kind() const { return core_->track->kind(); }
bool RemoteTrack::is_muted() const {
  std::lock_guard lock(core_->mutex);
  return core_->muted;
}
const std::shared_ptr<rtc::RemoteTrack>& RemoteTrack::rtc_track() const { return core_->track; }
std::shared_ptr<rtc::RtpTransceiver> RemoteTrack::transceiver() const {
  std::lock_guard lock(core_->mutex);
  return core_->transceiver;
}

void RemoteTrack::update_info(const livekit::TrackInfo& info) const {
  core_->owner.check("RemoteTrack::update_info");
  {
    std::lock_guard lock(core_->mutex);
    core_->name = info.name();
    if (sid::is_track(info.sid())) core_->sid = info.sid();
  }
  set_muted(info.muted());
}

void RemoteTrack::set_muted(bool muted) const {
  core_->owner.check("RemoteTrack::set_muted");
  {
    std::lock_guard lock(core_->mutex);
    if (core_->muted == muted) return;
    core_->track->set_enabled(!muted);
    core_->muted = muted;
  }
  (muted ? core_->muted_handler : core_->unmuted_handler).call(*this);
}

void RemoteTrack::set_enabled(bool enabled) const {
  core_->owner.check("RemoteTrack::set_enabled");
  core_->track->set_enabled(enabled);
}

void RemoteTrack::set_mute_handlers(std::function<void(const RemoteTrack&)> muted,
                                    std::function<void(const RemoteTrack&)> unmuted) const {
  core_->muted_handler.set(std::move(muted));
  core_->unmuted_handler.set(std::move(unmuted));
}

void RemoteTrack::bind_owner(const async::OwnerCheck& owner) const { core_->owner = owner; }

struct RemotePublicationPart::Core {
  // Every writer runs on the owner, bound when a participant of a room adds
  // the publication.
  async::OwnerCheck owner;
  // The view lock: guards the state below, which the owner writes and the
  // getters read on any thread.
  mutable std::mutex mutex;
  bool wanted = true;
  bool allowed = true;
  std::optional<RemoteTrack> track;
  HandlerSlot<void(const RemoteTrack&)> subscribed;
  HandlerSlot<void(const RemoteTrack&)> unsubscribed;
  HandlerSlot<void(SubscriptionStatus, SubscriptionStatus)> subscription_changed;
  HandlerSlot<void(PermissionStatus, PermissionStatus)> permission_changed;

  SubscriptionStatus status() const {
    if (!wanted) return SubscriptionStatus::Unsubscribed;
    return track ? SubscriptionStatus::Subscribed : SubscriptionStatus::Desired;
  }
  PermissionStatus permission() const { return allowed ? PermissionStatus::Allowed : PermissionStatus::NotAllowed; }
};

RemotePublicationPart::RemotePublicationPart(bool wanted) : core_(std::make_shared<Core>()) { core_->wanted = wanted; }

bool RemotePublicationPart::wanted() const {
  std::lock_guard lock(core_->mutex);
  return core_->wanted;
}
bool RemotePublicationPart::allowed() const {
  std::lock_guard lock(core_->mutex);
  return core_->allowed;
}
void RemotePublicationPart::set_wanted(bool wanted) const {
  core_->owner.check("RemotePublicationPart::set_wanted");
  std::lock_guard lock(core_->mutex);
  core_->wanted = wanted;
}
void RemotePublicationPart::set_allowed(bool allowed) const {
  core_->owner.check("RemotePublicationPart::set_allowed");
  std::lock_guard lock(core_->mutex);
  core_->allowed = allowed;
}
std::optional<RemoteTrack> RemotePublicationPart::track() const {
  std::lock_guard lock(core_->mutex);
  return core_->track;
}
SubscriptionStatus RemotePublicationPart::subscription_status() const {
  std::lock_guard lock(core_->mutex);
  return core_->status();
}
PermissionStatus RemotePublicationPart::permission_status() const {
  std::lock_guard lock(core_->mutex);
  return core_->permission();
}

void RemotePublicationPart::set_track(std::optional<RemoteTrack> track) const {
  core_->owner.check("RemotePublicationPart::set_track");
  if (track) track->bind_owner(core_->owner);
  std::optional<RemoteTrack> old;
  SubscriptionStatus status_before, status_after;
  PermissionStatus permission_before, permission_after;
  {
    std::lock_guard lock(core_->mutex);
    status_before = core_->status();
    permission_before = core_->permission();
    old = core_->track;
  }
  // The old track is reported gone while the publication still holds it.
  if (old) core_->unsubscribed.call(*old);
  {
    std::lock_guard lock(core_->mutex);
    core_->track = track;
    status_after = core_->status();
    permission_after = core_->permission();
  }
  if (track) core_->subscribed.call(*track);
  if (status_before != status_after) core_->subscription_changed.call(status_before, status_after);
  if (permission_before != permission_after) core_->permission_changed.call(permission_before, permission_after);
}

void RemotePublicationPart::bind_owner(const async::OwnerCheck& owner) const {
  if (!core_->owner.bound()) core_->owner = owner;
}

HandlerSlot<void(const RemoteTrack&)>& RemotePublicationPart::track_subscribed() const { return core_->subscribed; }
HandlerSlot<void(const RemoteTrack&)>& RemotePublicationPart::track_unsubscribed() const { return core_->unsubscribed; }
HandlerSlot<void(SubscriptionStatus, SubscriptionStatus)>& RemotePublicationPart::subscription_status_changed() const {
  return core_->subscription_changed;
}
HandlerSlot<void(PermissionStatus, PermissionStatus)>& RemotePublicationPart::permission_status_changed() const {
  return core_->permission_changed;
}

}  // namespace tl::room
