#pragma once
// How the server's participant lists change the room's participant table.
// The room keeps the table and does the work of each step (creating a
// participant, applying an info, removing one, raising its events); these
// algorithms decide which steps run and in which order. An entry that cannot
// be applied (a participant sid without "PA_", a track sid without "TR_", a
// track type other than audio or video) is skipped with a warning and the
// rest of the list is still applied.
//
// They run on the room's executor, one list at a time, and hold no lock:
// each table call takes what it needs.

#include <concepts>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "livekit_models.pb.h"
#include "livekit_rtc.pb.h"
#include "platform/signal/participant_info_of.hpp"
#include "room/client/sid.hpp"

namespace tl::room {

// The room's participant table as the algorithms use it. `Remote` is a
// handle on a remote participant, `Participant` one on either kind.
template <class T>
concept ParticipantTable = requires(T& t, const T& ct, const typename T::Remote& r,
                                    const livekit::ParticipantInfo& info, std::string_view text,
                                    std::vector<typename T::Participant> list) {
  { ct.local_sid() } -> std::convertible_to<std::string>;
  { ct.local_identity() } -> std::convertible_to<std::string>;
  // Applies the info to the local participant and returns it.
  { t.update_local(info) } -> std::same_as<typename T::Participant>;
  { ct.remote_by_identity(text) } -> std::same_as<std::optional<typename T::Remote>>;
  // The first remote participant with that sid.
  { ct.remote_by_sid(text) } -> std::same_as<std::optional<typename T::Remote>>;
  // A copy of the table.
  { ct.remotes() } -> std::same_as<std::vector<typename T::Remote>>;
  { ct.sid(r) } -> std::convertible_to<std::string>;
  { ct.identity(r) } -> std::convertible_to<std::string>;
  // The protocol's state (ParticipantInfo::State) the participant last had.
  { ct.state(r) } -> std::convertible_to<int>;
  { ct.participant(r) } -> std::same_as<typename T::Participant>;
  // Creates the participant from the info's fields and puts it in the table;
  // raises nothing and adds no publication yet.
  { t.create_remote(info) } -> std::same_as<typename T::Remote>;
  // Its fields, then its publications (apply_track_infos).
  t.update_remote(r, info);
  // Removes it: every publication unpublished, its RPC calls ended,
  // ParticipantDisconnected.
  t.disconnect(r);
  t.participant_connected(r);
  t.participant_active(r);
  t.participants_updated(std::move(list));
};

// What a room move needs beyond the table.
template <class T>
concept MovableRoom = ParticipantTable<T> && requires(T& t, std::string_view token, const livekit::Room& room) {
  // Hands (the signalling URL, the token) to the plugins; TokenRefreshed.
  t.refresh_token(token);
  t.update_room(room);
  // Moved with the room information.
  t.moved();
};

// A remote participant's publications as its info is applied to them.
template <class P>
concept PublicationTable = requires(P& p, const P& cp, std::string_view sid, const livekit::TrackInfo& info) {
  { cp.has(sid) } -> std::convertible_to<bool>;
  // The publication's fields, then its muted or unmuted handler when the
  // muted flag changed.
  p.update(sid, info);
  // A new publication, wanted as the participant's auto_subscribe;
  // TrackPublished.
  p.add(info);
  { cp.sids() } -> std::same_as<std::vector<std::string>>;
  // TrackUnsubscribed when it held a track, then TrackUnpublished.
  p.unpublish(sid);
};

namespace detail {
// Why a track info cannot be applied; empty when it can.
std::string track_info_problem(const livekit::TrackInfo& info);
}  // namespace detail

// The infos of one ParticipantUpdate (or a join's or move's participant list),
// in order: the local participant's is applied to it; an identity seen
// before under another sid removes the old participant first; a known sid is
// updated (ParticipantActive once it becomes Active); an unknown one is
// created (ParticipantConnected, ParticipantActive when Active, then its
// publications); a Disconnected one is applied and removed. The local and
// the updated remote participants are reported together at the end in
// ParticipantsUpdated; new ones are not. A list may name a participant more
// than once (updates folded while unread): one reported as updated is
// reported before a later entry removes it, as handling the lists one by
// one would.
template <ParticipantTable T, class Infos>
void handle_participant_update(T& table, const Infos& infos) {
  constexpr int kActive = livekit::ParticipantInfo::ACTIVE;
  std::vector<typename T::Participant> updated;
  std::set<std::string> updated_sids;
  auto report_before_removing = [&](const std::string& sid) {
    if (!updated_sids.contains(sid)) return;
    table.participants_updated(std::exchange(updated, {}));
    updated_sids.clear();
  };
  for (const auto& entry : infos) {
    const livekit::ParticipantInfo* info = signal::info_of(entry);
    if (!info) continue;
    if (!sid::is_participant(info->sid())) {
      log::warn(log::target::room, "skipping participant update with an invalid sid: {}", info->sid());
      continue;
    }
    if (info->sid() == std::string(table.local_sid()) || info->identity() == std::string(table.local_identity())) {
      updated.push_back(table.update_local(*info));
      continue;
    }
    if (auto old = table.remote_by_identity(info->identity()); old && std::string(table.sid(*old)) != info->sid()) {
      report_before_removing(table.sid(*old));
      table.disconnect(*old);
    }
    auto found = table.remote_by_sid(info->sid());
    if (info->state() != livekit::ParticipantInfo::DISCONNECTED) {
      if (found) {
        const bool was_active = int(table.state(*found)) == kActive;
        table.update_remote(*found, *info);
        if (!was_active && info->state() == kActive) table.participant_active(*found);
        updated.push_back(table.participant(*found));
        updated_sids.insert(info->sid());
      } else {
        auto created = table.create_remote(*info);
        table.participant_connected(created);
        if (info->state() == kActive) table.participant_active(created);
        table.update_remote(created, *info);
      }
    } else if (found) {
      report_before_removing(info->sid());
      table.update_remote(*found, *info);
      table.disconnect(*found);
    }
  }
  if (!updated.empty()) table.participants_updated(std::move(updated));
}

// A remote participant's track infos: a known sid updates its publication, a
// new one is published; a publication the infos no longer list is
// unpublished. A skipped entry leaves the publication of its sid as it was.
template <PublicationTable P, class TrackInfos>
void apply_track_infos(P& publications, const TrackInfos& tracks) {
  std::set<std::string> listed;
  for (const livekit::TrackInfo& info : tracks) {
    listed.insert(info.sid());
    if (auto problem = detail::track_info_problem(info); !problem.empty()) {
      log::warn(log::target::room, "skipping track info {}: {}", info.sid(), problem);
      continue;
    }
    if (publications.has(info.sid()))
      publications.update(info.sid(), info);
    else
      publications.add(info);
  }
  for (const auto& sid : publications.sids())
    if (!listed.contains(sid)) publications.unpublish(sid);
}

// Every remote participant whose identity the server no longer lists is
// removed, each with "synthesizing disconnect for absent participant: ".
template <ParticipantTable T>
void disconnect_absent(T& table, const std::set<std::string>& seen_identities) {
  for (const auto& remote : table.remotes()) {
    std::string identity = table.identity(remote);
    if (seen_identities.contains(identity)) continue;
    log::info(log::target::room, "synthesizing disconnect for absent participant: {}", identity);
    table.disconnect(remote);
  }
}

// The room moved to another server: the new token goes to the plugins, the
// local participant's new info is applied (ParticipantsUpdated with it
// alone), participants the move does not list are removed, the listed ones
// applied, the room's new information stored, and Moved raised last.
template <MovableRoom T>
void handle_room_moved(T& table, const livekit::RoomMovedResponse& moved) {
  table.refresh_token(moved.token());
  if (moved.has_participant()) {
    if (sid::is_participant(moved.participant().sid())) {
      std::vector<typename T::Participant> local;
      local.push_back(table.update_local(moved.participant()));
      table.participants_updated(std::move(local));
    } else {
      log::warn(log::target::room, "skipping participant update with an invalid sid: {}", moved.participant().sid());
    }
  }
  std::set<std::string> seen;
  for (const auto& p : moved.other_participants()) seen.insert(p.identity());
  disconnect_absent(table, seen);
  handle_participant_update(table, moved.other_participants());
  if (moved.has_room()) table.update_room(moved.room());
  table.moved();
}

}  // namespace tl::room
