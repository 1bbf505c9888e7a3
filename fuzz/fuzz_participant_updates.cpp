// The room's participant lists from the server (a ParticipantUpdate, or a
// room move) applied to a participant table. Besides no crash, leak or UB:
// the table never holds two participants with one identity, never the local
// participant, and only sids of the participant form, each publication a
// track sid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "room/client/participant_updates.hpp"

using namespace tl::room;

namespace {

struct Table {
  using Participant = std::string;
  using Remote = std::string;  // the identity

  struct Record {
    std::string sid;
    int state = 0;
    std::map<std::string, bool> publications;
  };

  struct Publications {
    Record& r;
    bool has(std::string_view sid) const { return r.publications.contains(std::string(sid)); }
    void update(std::string_view sid, const livekit::TrackInfo& info) {
      r.publications[std::string(sid)] = info.muted();
    }
    void add(const livekit::TrackInfo& info) { r.publications[info.sid()] = info.muted(); }
    std::vector<std::string> sids() const {
      std::vector<std::string> out;
      for (const auto& [sid, muted] : r.publications) out.push_back(sid);
      return out;
    }
    void unpublish(std::string_view sid) { r.publications.erase(std::string(sid)); }
  };

  std::string local_sid() const { return "PA_local"; }
  std::string local_identity() const { return "agent"; }
  Participant update_local(const livekit::ParticipantInfo&) { return "local"; }
  std::optional<Remote> remote_by_identity(std::string_view identity) const {
    if (table.contains(std::string(identity))) return std::string(identity);
    return std::nullopt;
  }
  std::optional<Remote> remote_by_sid(std::string_view sid) const {
    for (const auto& [identity, r] : table)
      if (r.sid == sid) return identity;
    return std::nullopt;
  }
  std::vector<Remote> remotes() const {
    std::vector<Remote> out;
    for (const auto& [identity, r] : table) out.push_back(identity);
    return out;
  }
  std::string sid(const Remote& r) const { return table.at(r).sid; }
  std::string identity(const Remote& r) const { return r; }
  int state(const Remote& r) const { return table.at(r).state; }
  Participant participant(const Remote& r) const { return r; }
  Remote create_remote(const livekit::ParticipantInfo& info) {
    // Replaces an entry of the same identity, as the room's table does.
    table[info.identity()] = Record{info.sid(), info.state(), {}};
    return info.identity();
  }
  void update_remote(const Remote& r, const livekit::ParticipantInfo& info) {
    auto it = table.find(r);
    if (it == table.end()) return;
    it->second.state = info.state();
    Publications p{it->second};
    apply_track_infos(p, info.tracks());
  }
  void disconnect(const Remote& r) { table.erase(r); }
  void participant_connected(const Remote&) {}
  void participant_active(const Remote&) {}
  void participants_updated(std::vector<Participant>) {}
  void refresh_token(std::string_view) {}
  void update_room(const livekit::Room&) {}
  void moved() {}

  std::map<std::string, Record> table;  // by identity
};

void check(const Table& t) {
  for (const auto& [identity, r] : t.table) {
    if (identity == t.local_identity() || r.sid == t.local_sid() || !sid::is_participant(r.sid)) std::abort();
    for (const auto& [track, muted] : r.publications)
      if (!sid::is_track(track)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  livekit::SignalResponse message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return 0;
  Table room;
  if (message.has_join()) {
    handle_participant_update(room, message.join().other_participants());
    check(room);
  }
  if (message.has_update()) {
    // Twice: the second list meets the table the first one made.
    handle_participant_update(room, message.update().participants());
    check(room);
    handle_participant_update(room, message.update().participants());
    check(room);
  }
  if (message.has_room_moved()) {
    handle_room_moved(room, message.room_moved());
    check(room);
  }
  return 0;
}
