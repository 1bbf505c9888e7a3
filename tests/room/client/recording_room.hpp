#pragma once
// A participant table for the participant-update algorithms that writes
// down every step as it happens: "connected bob/PA_1", "published TR_1", ...

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "room/client/participant_updates.hpp"

namespace tl::test {

using tl::room::apply_track_infos;
// A room whose every step is written down as it happens.
struct RecordingRoom {
  using Participant = std::string;  // "local" or "identity/sid"
  using Remote = int;               // index into `remotes_`

  struct Record {
    std::string sid, identity;
    int state = 0;
    std::map<std::string, bool> publications;  // sid -> muted
    bool present = true;
  };
  std::vector<Record> records;
  std::vector<std::string> steps;

  // The record's publications as apply_track_infos sees them.
  struct Publications {
    RecordingRoom& room;
    Record& r;
    bool has(std::string_view sid) const { return r.publications.contains(std::string(sid)); }
    void update(std::string_view sid, const livekit::TrackInfo& info) {
      bool& muted = r.publications[std::string(sid)];
      if (muted != info.muted()) room.steps.push_back((info.muted() ? "muted " : "unmuted ") + std::string(sid));
      muted = info.muted();
    }
    void add(const livekit::TrackInfo& info) {
      r.publications[info.sid()] = info.muted();
      room.steps.push_back("published " + info.sid());
    }
    std::vector<std::string> sids() const {
      std::vector<std::string> out;
      for (const auto& [sid, muted] : r.publications) out.push_back(sid);
      return out;
    }
    void unpublish(std::string_view sid) {
      r.publications.erase(std::string(sid));
      room.steps.push_back("unpublished " + std::string(sid));
    }
  };

  std::string local_sid() const { return "PA_local"; }
  std::string local_identity() const { return "agent"; }
  Participant update_local(const livekit::ParticipantInfo& i) {
    steps.push_back("update local " + i.sid());
    return "local";
  }
  std::optional<Remote> remote_by_identity(std::string_view identity) const {
    for (int i = 0; i < int(records.size()); ++i)
      if (records[i].present && records[i].identity == identity) return i;
    return std::nullopt;
  }
  std::optional<Remote> remote_by_sid(std::string_view sid) const {
    for (int i = 0; i < int(records.size()); ++i)
      if (records[i].present && records[i].sid == sid) return i;
    return std::nullopt;
  }
  std::vector<Remote> remotes() const {
    std::vector<Remote> out;
    for (int i = 0; i < int(records.size()); ++i)
      if (records[i].present) out.push_back(i);
    return out;
  }
  std::string sid(const Remote& r) const { return records[r].sid; }
  std::string identity(const Remote& r) const { return records[r].identity; }
  int state(const Remote& r) const { return records[r].state; }
  Participant participant(const Remote& r) const { return records[r].identity + "/" + records[r].sid; }
  Remote create_remote(const livekit::ParticipantInfo& i) {
    records.push_back({i.sid(), i.identity(), i.state(), {}, true});
    return int(records.size()) - 1;
  }
  void update_remote(const Remote& r, const livekit::ParticipantInfo& i) {
    steps.push_back("update " + participant(r));
    records[r].state = i.state();
    Publications pubs{*this, records[r]};
    apply_track_infos(pubs, i.tracks());
  }
  void disconnect(const Remote& r) {
    steps.push_back("disconnected " + participant(r));
    records[r].present = false;
  }
  void participant_connected(const Remote& r) { steps.push_back("connected " + participant(r)); }
  void participant_active(const Remote& r) { steps.push_back("active " + participant(r)); }
  void participants_updated(std::vector<Participant> list) {
    std::string s = "updated";
    for (const auto& p : list) s += " " + p;
    steps.push_back(s);
  }
  // A room move's own steps.
  void refresh_token(std::string_view token) { steps.push_back("token " + std::string(token)); }
  void update_room(const livekit::Room& room) { steps.push_back("room " + room.name()); }
  void moved() { steps.push_back("moved"); }

  std::vector<std::string> take() { return std::exchange(steps, {}); }
};

}  // namespace tl::test
