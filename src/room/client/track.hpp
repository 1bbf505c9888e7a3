#pragma once
// Local tracks, publications and the options a track is published with.
//
// A track and a publication are shared handles: copies refer to one core.
// A track's mute travels track -> publication -> participant -> room through
// handler slots, each called under no lock (handler_slot.hpp).

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "livekit_models.pb.h"
#include "platform/async/owner_check.hpp"
#include "platform/async/queue.hpp"
#include "platform/rtc/audio_source.hpp"
#include "platform/rtc/local_audio_track.hpp"
#include "platform/rtc/rtp_transceiver.hpp"
#include "room/client/handler_slot.hpp"
#include "room/client/remote_track.hpp"
#include "room/client/room_error.hpp"

namespace tl::room {

enum class TrackKind : std::uint8_t { Audio = 0, Video = 1 };
enum class TrackSource : std::uint8_t {
  Unknown = 0,
  Camera = 1,
  Microphone = 2,
  ScreenShare = 3,
  ScreenShareAudio = 4
};
enum class VideoCodec : std::uint8_t { VP8 = 0, H264 = 1, VP9 = 2, AV1 = 3, H265 = 4 };
std::string_view codec_name(VideoCodec codec);
enum class DegradationPreference : std::uint8_t {
  MaintainFramerateAndResolution = 0,
  MaintainFramerate = 1,
  MaintainResolution = 2,
  Balanced = 3,
};

struct VideoEncoding {
  std::uint64_t max_bitrate = 0;  // bit/s
  double max_framerate = 0;
  bool operator==(const VideoEncoding&) const = default;
};
struct AudioEncoding {
  std::uint64_t max_bitrate = 0;  // bit/s
  bool operator==(const AudioEncoding&) const = default;
};
struct VideoPreset {
  VideoEncoding encoding;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const VideoPreset&) const = default;
};

struct TrackPublishOptions {
  std::optional<VideoEncoding> video_encoding;
  std::optional<AudioEncoding> audio_encoding;
  std::string stream;
  std::optional<std::vector<VideoPreset>> simulcast_layers;
  std::optional<std::string> scalability_mode;
  bool dtx = true;
  bool red = true;
  bool simulcast = true;
  bool preconnect_buffer = false;
  bool packet_trailer_user_timestamp = false;
  bool packet_trailer_frame_id = false;
  bool packet_trailer_user_data = false;
  VideoCodec video_codec = VideoCodec::VP8;
  TrackSource source = TrackSource::Unknown;
  std::optional<DegradationPreference> degradation_preference;
  std::uint8_t video_encoder_backend = 0;
};

// The protocol's packet-trailer feature numbers the options ask for, in order.
std::vector<std::int32_t> packet_trailer_features(const TrackPublishOptions& options);

// Refusals of a TrackInfo this client cannot hold.
inline constexpr std::string_view kDataTracksRefused = "data tracks are not implemented yet";
using SlotHandler = std::function<void()>;

struct TrackOwner;

// Tracks and publications are handles their users mute and read on any
// thread (the calls are synchronous) while the room's owner applies the
// server's reports: the info lock guards the fields for the readers, and no
// handler runs under it, so a mute and a publication's set_track take no two
// locks at once. A track no room holds is driven by its user, on any thread;
// a publication a room holds is written on the room's owner alone.
struct TrackCore {
  // The info lock: guards every field below but the handler slots (each
  // guards its own pointer), for readers on any thread.
  mutable std::shared_mutex mutex;
  // The room that published the track; none while unpublished.
  std::shared_ptr<const TrackOwner> owner;
  std::shared_ptr<rtc::RtpTransceiver> transceiver;
  std::string sid = "TR_unknown";
  std::string name;
  std::vector<std::int32_t> audio_features;
  TrackKind kind = TrackKind::Audio;
  bool muted = false;
  TrackSource source = TrackSource::Unknown;
  std::shared_ptr<rtc::LocalAudioTrack> audio;  // audio tracks
  std::shared_ptr<rtc::AudioSource> audio_source;
  std::uint32_t video_width = 0, video_height = 0;  // video tracks: the source's resolution

  HandlerSlot<void()> muted_slot;
  HandlerSlot<void()> unmuted_slot;
};

// A track of ours: audio over a native source, or video (which this build
// can describe but not send).
class LocalTrack {
 public:
  // An audio track named "audio" over `source`; its media track id (the
  // publication's cid) is a fresh random UUID.
  static RoomResult<LocalTrack> create_audio_track(std::shared_ptr<rtc::AudioSource> source);
  // A video track whose source reports this resolution.
  static LocalTrack create_video_track(std::string name, std::uint32_t width, std::uint32_t height);

  std::string sid() const;
  std::string name() const;
  TrackKind kind() const;
  TrackSource source() const;
  bool is_muted() const;
  std::vector<std::int32_t> audio_features() const;
  // The media track id: the cid of the publication request.
  std::string rtc_id() const;
  const std::shared_ptr<rtc::LocalAudioTrack>& rtc_audio() const { return core_->audio; }
  const std::shared_ptr<rtc::AudioSource>& audio_source() const { return core_->audio_source; }
  std::pair<std::uint32_t, std::uint32_t> video_resolution() const;

  std::shared_ptr<rtc::RtpTransceiver> transceiver() const;
  void set_transceiver(std::shared_ptr<rtc::RtpTransceiver> transceiver) const;

  // Takes the server's kind, source, name, sid and audio features. A data
  // track or a sid without "TR_" is refused and nothing changes.
  RoomResult<> update_info(const livekit::TrackInfo& info) const;

  // Muting also disables the media track, which then sends silence. A change
  // is reported through the muted or unmuted slot. A published track is
  // muted on its room's owner: from another thread the call hands the change
  // to the owner, which applies the changes in the order made, and returns
  // once it is applied (or, when the room has ended meanwhile, applies it
  // there). A task on the owner's own runtime cannot wait for the owner,
  // which may need its thread: its change is applied in order once the
  // task next waits.
  void set_muted(bool muted) const;
  void enable() const;
  void disable() const;

  void set_mute_slots(SlotHandler muted, SlotHandler unmuted) const;
  // The room that published the track, set and cleared by that room on its
  // owner.
  void set_owner(std::shared_ptr<const TrackOwner> owner) const;
  bool same_as(const LocalTrack& other) const { return core_ == other.core_; }

 private:
  explicit LocalTrack(std::shared_ptr<TrackCore> core) : core_(std::move(core)) {}
  void apply_muted(bool muted) const;
  std::shared_ptr<TrackCore> core_;
};

// A mute made off the owner, on its way there. `applied` is kept when the
// maker waits for it; dropped unkept, the maker sees the room gone.
struct TrackMute {
  LocalTrack track;
  bool muted = false;
  std::promise<void> applied;
};

// Where a published track's mutes are applied: the room's owner, and the
// inbox its track-mute task drains there.
struct TrackOwner {
  async::OwnerCheck owner;
  async::Queue<TrackMute>::Sender inbox;
};

class TrackPublication;
using PublicationHandler = std::function<void(const TrackPublication&)>;

struct PublicationCore {
  // The room's owner, bound when a participant of a room adds the
  // publication: from then on the server's reports, the track and the
  // options are written there alone.
  async::OwnerCheck owner;
  // The info lock: guards every field below but the handler slots (each
  // guards its own pointer) and the remote part (its own lock), for readers
  // on any thread. A mute of the held track writes `muted` where that mute
  // runs: on the owner once the track is published.
  mutable std::shared_mutex mutex;
  std::string sid;
  std::string name;
  TrackKind kind = TrackKind::Audio;
  TrackSource source = TrackSource::Unknown;
  bool simulcasted = false;
  std::uint32_t width = 0, height = 0;
  std::string mime_type;
  bool muted = false;
  std::uint8_t encryption_type = 0;
  std::vector<std::int32_t> audio_features;
  std::vector<std::int32_t> packet_trailer_features;
  livekit::TrackInfo info;
  std::optional<LocalTrack> track;
  bool local = true;

  HandlerSlot<void(const TrackPublication&)> muted_handler;
  HandlerSlot<void(const TrackPublication&)> unmuted_handler;

  TrackPublishOptions options;  // local publications: the options last used

  // Remote publications: the subscription and the track held.
  std::optional<RemotePublicationPart> remote;
};

class TrackPublication {
 public:
  // From the server's TrackInfo; a data track or a sid without "TR_" is refused.
  // A remote one is wanted as `wanted` (the participant's auto_subscribe).
  static RoomResult<TrackPublication> create(const livekit::TrackInfo& info, bool local, bool wanted = true);

  std::string sid() const;
  std::string name() const;
  TrackKind kind() const;
  TrackSource source() const;
  bool simulcasted() const;
  // Width and height as the server describes the track (video).
  std::pair<std::uint32_t, std::uint32_t> dimensions() const;
  bool is_muted() const;
  bool is_local() const;
  std::uint8_t encryption_type() const;
  std::vector<std::int32_t> audio_features() const;
  std::vector<std::int32_t> packet_trailer_features() const;
  std::optional<LocalTrack> track() const;
  // The server's last description of the track.
  livekit::TrackInfo info() const;
  // Remote publications only.
  const std::optional<RemotePublicationPart>& remote() const { return core_->remote; }

  // Takes the server's fields for a remote publication; a change of the
  // muted flag runs the muted or unmuted handler. An info of another sid or
  // kind is refused and nothing changes.
  RoomResult<> update_info(const livekit::TrackInfo& info) const;
  // Runs the muted (true) or unmuted (false) handler with this publication.
  void run_mute_handler(bool muted) const;

  // Sets or clears the track; a set track's mute reaches this publication's
  // handlers.
  void set_track(std::optional<LocalTrack> track) const;
  void set_publish_options(TrackPublishOptions options) const;
  TrackPublishOptions publish_options() const;
  void set_mute_handlers(PublicationHandler muted, PublicationHandler unmuted) const;

  // Makes `owner` the owner of the publication and of its remote part;
  // before they are shared. A publication bound already keeps its owner.
  void bind_owner(const async::OwnerCheck& owner) const;

  bool same_as(const TrackPublication& other) const { return core_ == other.core_; }

 private:
  explicit TrackPublication(std::shared_ptr<PublicationCore> core) : core_(std::move(core)) {}
  std::shared_ptr<PublicationCore> core_;
};

}  // namespace tl::room
