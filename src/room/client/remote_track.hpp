#pragma once
// What the room holds of another participant's track: the layer's track
// (rtc::RemoteTrack) with the server's sid, name and muted flag, and the
// transceiver it arrived on; and the remote part of a publication, which
// knows whether we want the track, whether the server lets us have it, and
// which track it currently holds.
//
// Both are handles on shared state: copies see the same track or part.
// Handlers are called under no lock (handler_slot.hpp), so a handler may
// read the state and set its own slot.
//
// Ownership: a part is bound to the room's owner when a participant of that
// room adds its publication, and hands that owner to every track it takes;
// from then on the writers run on the owner alone (an OwnerCheck says so).
// The getters stay synchronous for callers on any thread, so each keeps a
// view lock the owner takes only to write. Outside a room (the tests' own)
// nothing is bound and the writers run where they are called.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "livekit_models.pb.h"
#include "platform/async/owner_check.hpp"
#include "platform/rtc/remote_track.hpp"
#include "platform/rtc/rtp_transceiver.hpp"
#include "room/client/handler_slot.hpp"

namespace tl::room {

class RemoteTrack {
 public:
  RemoteTrack(std::shared_ptr<rtc::RemoteTrack> track, std::string sid, std::string name,
              std::shared_ptr<rtc::RtpTransceiver> transceiver);

  std::string sid() const;
  std::string name() const;
  rtc::MediaKind kind() const;
  bool is_muted() const;
  const std::shared_ptr<rtc::RemoteTrack>& rtc_track() const;
  std::shared_ptr<rtc::RtpTransceiver> transceiver() const;

  // The server's name and sid (a sid without "TR_" is kept out), then its
  // muted flag as set_muted applies it.
  void update_info(const livekit::TrackInfo& info) const;
  // A change disables the layer's track when muting and enables it when
  // unmuting, stores the flag, then runs the muted or unmuted handler. The
  // same flag again does nothing.
  void set_muted(bool muted) const;
  void set_enabled(bool enabled) const;

  void set_mute_handlers(std::function<void(const RemoteTrack&)> muted,
                         std::function<void(const RemoteTrack&)> unmuted) const;

  // Makes `owner` the track's owner; before the track is shared.
  void bind_owner(const async::OwnerCheck& owner) const;

  bool same_as(const RemoteTrack& other) const { return core_ == other.core_; }

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

enum class SubscriptionStatus : int { Desired = 0, Subscribed = 1, Unsubscribed = 2 };
enum class PermissionStatus : int { Allowed = 0, NotAllowed = 1 };

class RemotePublicationPart {
 public:
  // Wanted as the participant's auto_subscribe; allowed until the server says not.
  explicit RemotePublicationPart(bool wanted);

  bool wanted() const;
  bool allowed() const;
  void set_wanted(bool wanted) const;
  void set_allowed(bool allowed) const;
  std::optional<RemoteTrack> track() const;
  // Desired: wanted, no track yet; Subscribed: wanted with a track;
  // Unsubscribed: not wanted.
  SubscriptionStatus subscription_status() const;
  PermissionStatus permission_status() const;

  // Replaces the held track: the old one is reported unsubscribed, the new
  // one subscribed, then a change of subscription or permission status. The
  // new track takes the part's owner.
  void set_track(std::optional<RemoteTrack> track) const;

  // Makes `owner` the part's owner; before the part is shared. A part bound
  // already keeps its owner.
  void bind_owner(const async::OwnerCheck& owner) const;

  HandlerSlot<void(const RemoteTrack&)>& track_subscribed() const;
  HandlerSlot<void(const RemoteTrack&)>& track_unsubscribed() const;
  HandlerSlot<void(SubscriptionStatus, SubscriptionStatus)>& subscription_status_changed() const;
  HandlerSlot<void(PermissionStatus, PermissionStatus)>& permission_status_changed() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tl::room
