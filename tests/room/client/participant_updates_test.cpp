// The participant-update algorithms over a recording table: which steps run,
// in which order, for the server's lists.

#include <gtest/gtest.h>

#include <map>

#include "room/client/participant_updates.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace tl::room;
using Info = livekit::ParticipantInfo;

livekit::TrackInfo track(const std::string& sid, livekit::TrackType type = livekit::AUDIO, bool muted = false) {
  livekit::TrackInfo t;
  t.set_sid(sid);
  t.set_type(type);
  t.set_muted(muted);
  return t;
}

Info info(const std::string& sid, const std::string& identity, Info::State state,
          std::vector<livekit::TrackInfo> tracks = {}) {
  Info i;
  i.set_sid(sid);
  i.set_identity(identity);
  i.set_state(state);
  for (auto& t : tracks) *i.add_tracks() = t;
  return i;
}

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
  Participant update_local(const Info& i) {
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
  Remote create_remote(const Info& i) {
    records.push_back({i.sid(), i.identity(), i.state(), {}, true});
    return int(records.size()) - 1;
  }
  void update_remote(const Remote& r, const Info& i) {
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

using Steps = std::vector<std::string>;

TEST(ParticipantUpdates, EachListGivesItsStepsInOrder) {
  const struct {
    const char* what;
    std::vector<std::vector<Info>> earlier;  // lists applied first
    std::vector<Info> list;
    Steps steps;
  } cases[] = {
      {"a new participant joining Active with a track", {},
       {info("PA_1", "bob", Info::ACTIVE, {track("TR_1")})},
       {"connected bob/PA_1", "active bob/PA_1", "update bob/PA_1", "published TR_1"}},
      {"Joined, then Active", {{info("PA_1", "bob", Info::JOINED)}},
       {info("PA_1", "bob", Info::ACTIVE)},
       {"update bob/PA_1", "active bob/PA_1", "updated bob/PA_1"}},
      {"Active a second time", {{info("PA_1", "bob", Info::ACTIVE)}},
       {info("PA_1", "bob", Info::ACTIVE)},
       {"update bob/PA_1", "updated bob/PA_1"}},
      {"the same identity under a new sid", {{info("PA_1", "bob", Info::ACTIVE)}},
       {info("PA_2", "bob", Info::JOINED)},
       {"disconnected bob/PA_1", "connected bob/PA_2", "update bob/PA_2"}},
      {"Disconnected", {{info("PA_1", "bob", Info::ACTIVE, {track("TR_1")})}},
       {info("PA_1", "bob", Info::DISCONNECTED)},
       {"update bob/PA_1", "unpublished TR_1", "disconnected bob/PA_1"}},
      {"Disconnected for an unknown sid", {}, {info("PA_9", "eve", Info::DISCONNECTED)}, {}},
      {"a dropped track", {{info("PA_1", "bob", Info::ACTIVE, {track("TR_1"), track("TR_2")})}},
       {info("PA_1", "bob", Info::ACTIVE, {track("TR_1")})},
       {"update bob/PA_1", "unpublished TR_2", "updated bob/PA_1"}},
      {"a track muted by its info", {{info("PA_1", "bob", Info::ACTIVE, {track("TR_1")})}},
       {info("PA_1", "bob", Info::ACTIVE, {track("TR_1", livekit::AUDIO, true)})},
       {"update bob/PA_1", "muted TR_1", "updated bob/PA_1"}},
      {"the local participant by sid and by identity", {},
       {info("PA_local", "someone", Info::ACTIVE), info("PA_new", "agent", Info::ACTIVE)},
       {"update local PA_local", "update local PA_new", "updated local local"}},
      {"local and remote together, in list order", {{info("PA_1", "bob", Info::ACTIVE)}},
       {info("PA_1", "bob", Info::ACTIVE), info("PA_local", "agent", Info::ACTIVE), info("PA_2", "carol", Info::JOINED)},
       {"update bob/PA_1", "update local PA_local", "connected carol/PA_2", "update carol/PA_2",
        "updated bob/PA_1 local"}},
  };
  for (const auto& c : cases) {
    RecordingRoom room;
    for (const auto& l : c.earlier) handle_participant_update(room, l);
    room.take();
    handle_participant_update(room, c.list);
    EXPECT_EQ(room.take(), c.steps) << c.what;
  }
}

TEST(ParticipantUpdates, ABadEntryIsSkippedWithALogAndTheRestApplied) {
  auto& log = tl::test::LogCapture::installed();
  const auto mark = log.mark();
  RecordingRoom room;
  handle_participant_update(room, std::vector<Info>{info("XX_1", "mallory", Info::ACTIVE),
                                                    info("PA_1", "bob", Info::ACTIVE)});
  EXPECT_EQ(room.take(), (Steps{"connected bob/PA_1", "active bob/PA_1", "update bob/PA_1"}));
  EXPECT_EQ(log.count("livekit::room", "skipping participant update with an invalid sid: XX_1", mark), 1);

  // Shared infos, as the engine's event carries them; a missing one is passed over.
  std::vector<std::shared_ptr<const Info>> shared{nullptr, std::make_shared<const Info>(info("PA_1", "bob", Info::ACTIVE))};
  handle_participant_update(room, shared);
  EXPECT_EQ(room.take(), (Steps{"update bob/PA_1", "updated bob/PA_1"}));
}

TEST(ParticipantUpdates, ATrackInfoThatCannotBeAppliedLeavesItsPublicationAlone) {
  auto& log = tl::test::LogCapture::installed();
  const auto mark = log.mark();
  RecordingRoom room;
  handle_participant_update(room, std::vector<Info>{info("PA_1", "bob", Info::ACTIVE, {track("TR_1"), track("TR_2")})});
  room.take();
  handle_participant_update(
      room, std::vector<Info>{info("PA_1", "bob", Info::ACTIVE,
                                   {track("TR_1", livekit::DATA), track("XX_3"), track("TR_4", livekit::TrackType(7))})});
  EXPECT_EQ(room.take(), (Steps{"update bob/PA_1", "unpublished TR_2", "updated bob/PA_1"}));
  EXPECT_EQ(log.count("livekit::room", "skipping track info TR_1: data tracks are not implemented yet", mark), 1);
  EXPECT_EQ(log.count("livekit::room", "skipping track info XX_3: invalid track sid", mark), 1);
  EXPECT_EQ(log.count("livekit::room", "skipping track info TR_4: unknown track type 7", mark), 1);
}

TEST(ParticipantUpdates, AReconcileRemovesOnlyTheAbsent) {
  auto& log = tl::test::LogCapture::installed();
  const auto mark = log.mark();
  RecordingRoom room;
  handle_participant_update(room, std::vector<Info>{info("PA_1", "bob", Info::ACTIVE),
                                                    info("PA_2", "carol", Info::ACTIVE)});
  room.take();
  disconnect_absent(room, {"carol"});
  EXPECT_EQ(room.take(), (Steps{"disconnected bob/PA_1"}));
  EXPECT_EQ(log.count("livekit::room", "synthesizing disconnect for absent participant: bob", mark), 1);
}

TEST(ParticipantUpdates, ARoomMoveRefreshesTheTokenAndReportsMovedLast) {
  RecordingRoom room;
  handle_participant_update(room, std::vector<Info>{info("PA_1", "bob", Info::ACTIVE),
                                                    info("PA_2", "carol", Info::ACTIVE)});
  room.take();
  livekit::RoomMovedResponse moved;
  moved.set_token("new-token");
  *moved.mutable_participant() = info("PA_local2", "agent", Info::ACTIVE);
  *moved.add_other_participants() = info("PA_2", "carol", Info::ACTIVE);
  moved.mutable_room()->set_name("elsewhere");
  handle_room_moved(room, moved);
  EXPECT_EQ(room.take(), (Steps{"token new-token", "update local PA_local2", "updated local", "disconnected bob/PA_1",
                                "update carol/PA_2", "updated carol/PA_2", "room elsewhere", "moved"}));

  // Without participant or room only the token, the removals and Moved.
  handle_room_moved(room, livekit::RoomMovedResponse{});
  EXPECT_EQ(room.take(), (Steps{"token ", "disconnected carol/PA_2", "moved"}));
}

}  // namespace
