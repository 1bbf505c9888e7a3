#pragma once
// Arms of the room's engine-event handler that decide without the room's
// objects: who is speaking, and how a server mute request reaches a local
// publication. The room supplies lookups and the work of each step.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "livekit_models.pb.h"
#include "room/client/sid.hpp"

namespace tl::room {

template <class T>
concept SpeakerTable = requires(T& t, const T& ct, std::string_view sid, const typename T::Participant& p) {
  // The local participant when the sid is its own, else the remote one with it.
  { ct.participant_by_sid(sid) } -> std::same_as<std::optional<typename T::Participant>>;
  t.set_speaking(p, true);
  t.set_audio_level(p, 0.5f);
};

namespace detail {
inline const livekit::SpeakerInfo& speaker_of(const livekit::SpeakerInfo& s) { return s; }
inline const livekit::SpeakerInfo& speaker_of(const std::shared_ptr<const livekit::SpeakerInfo>& s) { return *s; }
}  // namespace detail

// Every known speaker gets its speaking flag and level; the active ones are
// returned for ActiveSpeakersChanged, quietest first (the order the room has
// always reported; equal levels keep the server's order). An unknown sid is
// skipped silently, a sid without "PA_" or a level that is not a number with
// a warning.
template <SpeakerTable T, class Speakers>
std::vector<typename T::Participant> apply_speakers(T& table, const Speakers& speakers) {
  std::vector<std::pair<float, typename T::Participant>> active;
  for (const auto& entry : speakers) {
    const livekit::SpeakerInfo& s = detail::speaker_of(entry);
    if (!sid::is_participant(s.sid())) {
      log::warn(log::target::room, "skipping speaker with an invalid sid: {}", s.sid());
      continue;
    }
    if (std::isnan(s.level())) {
      log::warn(log::target::room, "skipping speaker {} whose level is not a number", s.sid());
      continue;
    }
    auto participant = table.participant_by_sid(s.sid());
    if (!participant) continue;
    table.set_speaking(*participant, s.active());
    table.set_audio_level(*participant, s.level());
    if (s.active()) active.emplace_back(s.level(), *participant);
  }
  std::stable_sort(active.begin(), active.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<typename T::Participant> out;
  out.reserve(active.size());
  for (auto& a : active) out.push_back(std::move(a.second));
  return out;
}

template <class T>
concept SenderTable = requires(const T& t, std::string_view text) {
  { t.remote_by_identity(text) } -> std::same_as<std::optional<typename T::Remote>>;
  { t.remote_by_sid(text) } -> std::same_as<std::optional<typename T::Remote>>;
};

// The sender of a data packet: by identity when given, else (or when that
// finds nobody) by sid when given. None still reports the data.
template <SenderTable T>
std::optional<typename T::Remote> data_sender(const T& table, const std::optional<std::string>& identity,
                                              const std::optional<std::string>& participant_sid) {
  if (identity)
    if (auto found = table.remote_by_identity(*identity)) return found;
  if (participant_sid) return table.remote_by_sid(*participant_sid);
  return std::nullopt;
}

// The participant a DTMF tone is reported with: none without an identity;
// an identity that matches nobody drops the tone (outer none).
template <SenderTable T>
std::optional<std::optional<typename T::Remote>> dtmf_sender(const T& table, std::string_view identity) {
  if (identity.empty()) return std::optional<typename T::Remote>{};
  auto found = table.remote_by_identity(identity);
  if (!found) return std::nullopt;
  return found;
}

template <class P>
concept MutablePublications = requires(P& p, const P& cp, std::string_view sid, const typename P::Publication& pub) {
  // The local participant's publication with that sid.
  { cp.find(sid) } -> std::same_as<std::optional<typename P::Publication>>;
  // Track::set_muted on the publication's track. True only when it holds a
  // track whose flag changed, which has then run the track's handlers and
  // through them the publication's.
  { p.set_track_muted(pub, true) } -> std::convertible_to<bool>;
  // The publication's muted (true) or unmuted (false) handler.
  p.run_publication_handler(pub, true);
};

enum class ServerMuteOutcome { InvalidSid, NotFound, TrackChanged, HandlerRun };

// The server asks us to mute or unmute one of our tracks. The publication's
// handler runs once either way: through the track when its flag changes,
// directly when it does not (no track, or already in that state), never both.
template <MutablePublications P>
ServerMuteOutcome handle_server_mute(P& publications, std::string_view track_sid, bool muted) {
  if (!sid::is_track(track_sid)) {
    log::warn(log::target::room, "Invalid track sid in mute request: {}", track_sid);
    return ServerMuteOutcome::InvalidSid;
  }
  auto publication = publications.find(track_sid);
  if (!publication) {
    log::warn(log::target::room, "Track not found in mute request: {}", track_sid);
    return ServerMuteOutcome::NotFound;
  }
  if (publications.set_track_muted(*publication, muted)) return ServerMuteOutcome::TrackChanged;
  publications.run_publication_handler(*publication, muted);
  return ServerMuteOutcome::HandlerRun;
}

}  // namespace tl::room
