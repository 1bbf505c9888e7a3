#pragma once
// Participants: one shared record per member of the room (what the server
// last said about it, its publications, its handler slots), plus the local
// participant's own part (publishing, unpublishing, mute requests).
//
// Ownership: the room's owner (the session's strand, docs/room-ownership.md)
// is the only writer of a participant of that room. Callers on other threads
// read through the getters, under the record's view lock, which the owner
// takes only to write; handlers run after it, under no lock. The local
// participant's publish calls hop onto the owner for the part they change.
// A participant made outside a room (the tests' own) has no owner and is
// driven from the thread that made it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "livekit_models.pb.h"
#include "platform/async/owner_check.hpp"
#include "platform/async/queue.hpp"
#include "room/client/handler_slot.hpp"
#include "room/client/room_error.hpp"
#include "room/client/track.hpp"
#include "room/engine/rtc_engine.hpp"

namespace tl::room {

enum class ParticipantState : std::uint8_t { Joining = 0, Joined = 1, Active = 2, Disconnected = 3 };
enum class ParticipantKind : std::uint8_t {
  Standard = 0,
  Ingress = 1,
  Egress = 2,
  Sip = 3,
  Agent = 4,
  Connector = 5,
  Bridge = 6
};
enum class ConnectionQuality : std::uint8_t { Excellent = 0, Good = 1, Poor = 2, Lost = 3 };
enum class ClientCapability : std::uint8_t { Unused = 0, PacketTrailer = 1, CompressionDeflateRaw = 2 };

ParticipantState participant_state_from(int value);
ParticipantKind participant_kind_from(int value);
// 0 to 2; anything else fails with "unknown client capability".
Result<ClientCapability> client_capability_from_i32(std::int32_t value);

struct ParticipantPermission {
  bool can_subscribe = false;
  bool can_publish = false;
  bool can_publish_data = false;
  bool hidden = false;
  bool recorder = false;
  bool can_update_metadata = false;
  bool agent = false;
  bool can_subscribe_metrics = false;
  bool can_manage_agent_session = false;
  std::vector<std::int32_t> can_publish_sources;
  bool operator==(const ParticipantPermission&) const = default;
};
ParticipantPermission permission_from(const livekit::ParticipantPermission& p);

struct ParticipantInfoState {
  std::string sid;
  std::string identity;
  std::string name;
  std::string metadata;
  std::vector<std::uint8_t> kind_details;
  std::vector<ClientCapability> client_capabilities;
  std::optional<ParticipantPermission> permission;
  std::map<std::string, std::string> attributes;
  std::int64_t joined_at_ms = 0;
  float audio_level = 0;
  std::uint32_t client_protocol = 0;
  bool speaking = false;
  ParticipantState state = ParticipantState::Joining;
  ConnectionQuality connection_quality = ConnectionQuality::Excellent;
  ParticipantKind kind = ParticipantKind::Standard;
  std::uint8_t disconnect_reason = 0;
};

class Participant;

// Seven slots, each called under no lock; an empty slot reports nothing.
struct ParticipantEvents {
  template <class F>
  using Slot = HandlerSlot<F>;
  Slot<void(const Participant&, const TrackPublication&)> track_muted;
  Slot<void(const Participant&, const TrackPublication&)> track_unmuted;
  Slot<void(const Participant&, const std::string&, const std::string&)> metadata_changed;
  Slot<void(const Participant&, const std::map<std::string, std::string>&)> attributes_changed;
  Slot<void(const Participant&, const std::string&, const std::string&)> name_changed;
  Slot<void(const Participant&, bool)> encryption_status_changed;
  Slot<void(const Participant&, const std::optional<ParticipantPermission>&)> permission_changed;
};

// A participant is a handle callers keep and read on any thread (the getters
// below are synchronous), while the room's owner applies the server's
// reports.
struct ParticipantInner {
  std::shared_ptr<engine::RtcEngine> rtc_engine;
  std::shared_ptr<ParticipantEvents> events = std::make_shared<ParticipantEvents>();
  // Every writer below runs on the owner; bound by the room that holds the
  // participant.
  async::OwnerCheck owner;
  // The view lock: guards info, publications and encrypted, which the owner
  // writes and the getters read on any thread.
  mutable std::shared_mutex view_mutex;
  ParticipantInfoState info;
  std::map<std::string, TrackPublication> publications;
  bool encrypted = false;
  // Owned: read and written by the owner alone.
  std::optional<bool> data_encrypted;

  // From a ParticipantInfo whose sid the caller has checked.
  static std::shared_ptr<ParticipantInner> create(std::shared_ptr<engine::RtcEngine> engine,
                                                  const livekit::ParticipantInfo& info);
};

// Who may subscribe to which of our tracks: every track (all_tracks) or
// those listed.
struct TrackPermission {
  std::string participant_identity;
  std::vector<std::string> track_sids;
  bool all_tracks = false;
};

struct MuteRequest {
  std::string sid;
  bool muted = false;
};

// A track its owner published and has not unpublished, with its latest
// publication and every sid the track has had in this room (latest last).
struct IntendedTrack {
  LocalTrack track;
  TrackPublication publication;
  std::vector<std::string> sids;
};

// What only the local participant has.
struct LocalPart {
  HandlerSlot<void(const Participant&, const TrackPublication&)> local_track_published;
  HandlerSlot<void(const Participant&, const TrackPublication&)> local_track_unpublished;
  std::uint8_t encryption_type = 0;
  std::chrono::milliseconds publish_timeout{10000};
  // The room's owner, where the publish calls make their changes; none
  // outside a room (they then run where they are called).
  boost::asio::any_io_executor owner_executor;
  async::OwnerCheck owner;
  // Owned from here on. What a restart publishes again, kept apart from the
  // publications, which a restart empties and fills one track at a time.
  std::vector<IntendedTrack> intended;
  // The tracks whose publish has started and not ended; owned.
  std::vector<LocalTrack> publishing;
  // The subscription permissions last set; a resume or a restart sends them
  // again, as the server may have lost them.
  bool all_participants_allowed = true;
  std::vector<TrackPermission> track_permissions;
  // Mute changes reach the server one after another, in the order made; the
  // room's mute task drains this queue.
  async::Queue<MuteRequest>::Sender mute_requests;
  async::Queue<MuteRequest>::Receiver mute_requests_rx;
  // Mutes of our published tracks made off the owner; the room's track-mute
  // task applies them there. Handed to each track the participant publishes.
  std::shared_ptr<const TrackOwner> track_owner;
  async::Queue<TrackMute>::Receiver track_mutes_rx;
  LocalPart() {
    auto [tx, rx] = async::Queue<MuteRequest>::create();
    mute_requests = std::move(tx);
    mute_requests_rx = std::move(rx);
  }
};

class Participant {
 public:
  Participant(std::shared_ptr<ParticipantInner> inner, std::shared_ptr<LocalPart> local)
      : inner_(std::move(inner)), local_(std::move(local)) {}

  bool is_local() const { return local_ != nullptr; }
  std::string sid() const;
  std::string identity() const;
  std::string name() const;
  std::string metadata() const;
  ParticipantState state() const;
  ParticipantInfoState info() const;
  bool is_encrypted() const;
  std::map<std::string, TrackPublication> track_publications() const;
  std::optional<TrackPublication> get_track_publication(const std::string& sid) const;

  // Makes `owner` (the room's strand) the participant's owner; before the
  // participant is shared.
  void bind_owner(const boost::asio::any_io_executor& owner) const;

  // The writers below run on the owner.
  //
  // Applies the server's report. One whose sid does not begin with "PA_" is
  // refused before anything changes. The changes are reported after the
  // record is written, in the order name, metadata, attributes, permission.
  RoomResult<> update_info(const livekit::ParticipantInfo& info) const;

  void set_speaking(bool speaking) const;
  void set_audio_level(float level) const;
  void set_connection_quality(ConnectionQuality quality) const;

  void add_publication(const TrackPublication& publication) const;
  std::optional<TrackPublication> remove_publication(const std::string& sid) const;
  void update_encryption_status() const;
  void set_data_encryption_status(bool encrypted) const;

  const std::shared_ptr<ParticipantInner>& inner() const { return inner_; }
  const std::shared_ptr<LocalPart>& local() const { return local_; }
  ParticipantEvents& events() const { return *inner_->events; }

 private:
  std::shared_ptr<ParticipantInner> inner_;
  std::shared_ptr<LocalPart> local_;
};

// The local participant: publishing and unpublishing through the engine.
class LocalParticipant : public Participant {
 public:
  explicit LocalParticipant(std::shared_ptr<ParticipantInner> inner,
                            std::shared_ptr<LocalPart> local = std::make_shared<LocalPart>())
      : Participant(std::move(inner), std::move(local)) {}

  // The user's publish and unpublish, from any thread (the changes to the
  // participant are made on the room's owner); they decide what a restart
  // publishes again. A track has one sender at most: a publish of a track
  // that is being published fails with "track already published" (an
  // engine error), of one that is published with TrackAlreadyPublished. Any
  // sid the track has had names it: unpublishing a track that a restart has
  // taken out and not yet published again succeeds, and keeps it out.
  boost::asio::awaitable<RoomResult<TrackPublication>> publish_track(LocalTrack track,
                                                                     TrackPublishOptions options) const;
  boost::asio::awaitable<RoomResult<TrackPublication>> unpublish_track(std::string sid) const;

  // Keeps the permissions (on the owner) and sends them to the server.
  boost::asio::awaitable<void> set_track_subscription_permissions(bool all_participants_allowed,
                                                                  std::vector<TrackPermission> permissions) const;
  // Sends the permissions held (all participants allowed until set).
  boost::asio::awaitable<void> send_subscription_permission() const;

  // A restart's own publish and unpublish, which leave the user's intent as
  // it is.
  boost::asio::awaitable<RoomResult<TrackPublication>> publish_again(LocalTrack track,
                                                                     TrackPublishOptions options) const;
  boost::asio::awaitable<RoomResult<TrackPublication>> unpublish_for_restart(std::string sid) const;
  // On the owner: the user's intent, and a republished track's latest
  // publication (false when the user unpublished the track meanwhile).
  std::vector<IntendedTrack> intended_tracks() const;
  bool keep_republished(const LocalTrack& track, const TrackPublication& publication) const;

 private:
  // What a publish hands its owner's step: the server's answer and the
  // session the sender is added to.
  struct PublishStep {
    const LocalTrack* track;
    TrackPublishOptions* options;
    const livekit::TrackInfo* info;
    engine::RtcSession* session;
    bool remember;
  };
  boost::asio::awaitable<RoomResult<TrackPublication>> publish(LocalTrack track, TrackPublishOptions options,
                                                               bool remember) const;
  // The publish itself, on the owner; in an optional, as a hop's result must
  // have a default value.
  boost::asio::awaitable<std::optional<RoomResult<TrackPublication>>> publish_on_owner(LocalTrack track,
                                                                                       TrackPublishOptions options,
                                                                                       bool remember) const;
  // Refuses a track this participant cannot publish now (one it is
  // publishing or has published among them); otherwise marks it as being
  // published.
  std::optional<RoomError> begin_publish(const LocalTrack& track) const;
  // The owner's steps; none of them waits.
  RoomResult<TrackPublication> add_published(PublishStep& step) const;
  RoomResult<TrackPublication> unpublish_here(std::string sid) const;
  RoomResult<TrackPublication> take_down(const std::string& sid) const;
  livekit::SignalRequest subscription_permission_request() const;
  void remember_published(const LocalTrack& track, const TrackPublication& publication) const;
  // Takes the intent of the track that has had `sid` out of the list.
  std::optional<IntendedTrack> forget_intended(const std::string& sid) const;
};

// The AddTrackRequest a publish sends, before the cid is registered.
livekit::AddTrackRequest add_track_request(const LocalTrack& track, const TrackPublishOptions& options,
                                           std::uint8_t encryption_type);

}  // namespace tl::room
