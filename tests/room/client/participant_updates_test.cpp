// The participant-update algorithms over a recording table: which steps run,
// in which order, for the server's lists.

#include <gtest/gtest.h>

#include <map>

#include "recording_room.hpp"
#include "room/client/participant_updates.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace tl::room;
using Info = livekit::ParticipantInfo;
using tl::test::RecordingRoom;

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

using Steps = std::vector<std::string>;

TEST(ParticipantUpdates, EachListGivesItsStepsInOrder) {
  const struct {
    const char* what;
    std::vector<std::vector<Info>> earlier;  // lists applied first
    std::vector<Info> list;
    Steps steps;
  } cases[] = {
      {"a new participant joining Active with a track",
       {},
       {info("PA_1", "bob", Info::ACTIVE, {track("TR_1")})},
       {"connected bob/PA_1", "active bob/PA_1", "update bob/PA_1", "published TR_1"}},
      {"Joined, then Active",
       {{info("PA_1", "bob", Info::JOINED)}},
       {info("PA_1", "bob", Info::ACTIVE)},
       {"update bob/PA_1", "active bob/PA_1", "updated bob/PA_1"}},
      {"Active a second time",
       {{info("PA_1", "bob", Info::ACTIVE)}},
       {info("PA_1", "bob", Info::ACTIVE)},
       {"update bob/PA_1", "updated bob/PA_1"}},
      {"the same identity under a new sid",
       {{info("PA_1", "bob", Info::ACTIVE)}},
       {info("PA_2", "bob", Info::JOINED)},
       {"disconnected bob/PA_1", "connected bob/PA_2", "update bob/PA_2"}},
      {"Disconnected",
       {{info("PA_1", "bob", Info::ACTIVE, {track("TR_1")})}},
       {info("PA_1", "bob", Info::DISCONNECTED)},
       {"update bob/PA_1", "unpublished TR_1", "disconnected bob/PA_1"}},
      {"Disconnected for an unknown sid", {}, {info("PA_9", "eve", Info::DISCONNECTED)}, {}},
      {"a dropped track",
       {{info("PA_1", "bob", Info::ACTIVE, {track("TR_1"), track("TR_2")})}},
       {info("PA_1", "bob", Info::ACTIVE, {track("TR_1")})},
       {"update bob/PA_1", "unpublished TR_2", "updated bob/PA_1"}},
      {"a track muted by its info",
       {{info("PA_1", "bob", Info::ACTIVE, {track("TR_1")})}},
       {info("PA_1", "bob", Info::ACTIVE, {track("TR_1", livekit::AUDIO, true)})},
       {"update bob/PA_1", "muted TR_1", "updated bob/PA_1"}},
      {"the local participant by sid and by identity",
       {},
       {info("PA_local", "someone", Info::ACTIVE), info("PA_new", "agent", Info::ACTIVE)},
       {"update local PA_local", "update local PA_new", "updated local local"}},
      {"local and remote together, in list order",
       {{info("PA_1", "bob", Info::ACTIVE)}},
       {info("PA_1", "bob", Info::ACTIVE), info("PA_local", "agent", Info::ACTIVE),
        info("PA_2", "carol", Info::JOINED)},
       {"update bob/PA_1", "update local PA_local", "connected carol/PA_2", "update carol/PA_2",
        "updated bob/PA_1 local"}},
      // Lists that name a participant twice come from updates folded while
      // unread: each step as the lists one by one would take it.
      {"coming and going in one list",
       {},
       {info("PA_1", "bob", Info::ACTIVE, {track("TR_1")}), info("PA_1", "bob", Info::DISCONNECTED)},
       {"connected bob/PA_1", "active bob/PA_1", "update bob/PA_1", "published TR_1", "update bob/PA_1",
        "unpublished TR_1", "disconnected bob/PA_1"}},
      {"reported updated before a later entry removes it",
       {{info("PA_1", "bob", Info::JOINED), info("PA_2", "carol", Info::JOINED)}},
       {info("PA_2", "carol", Info::ACTIVE), info("PA_1", "bob", Info::ACTIVE), info("PA_1", "bob", Info::DISCONNECTED),
        info("PA_2", "carol", Info::ACTIVE)},
       {"update carol/PA_2", "active carol/PA_2", "update bob/PA_1", "active bob/PA_1", "updated carol/PA_2 bob/PA_1",
        "update bob/PA_1", "disconnected bob/PA_1", "update carol/PA_2", "updated carol/PA_2"}},
      {"reported updated before a new sid of its identity replaces it",
       {{info("PA_1", "bob", Info::JOINED)}},
       {info("PA_1", "bob", Info::ACTIVE), info("PA_3", "bob", Info::JOINED)},
       {"update bob/PA_1", "active bob/PA_1", "updated bob/PA_1", "disconnected bob/PA_1", "connected bob/PA_3",
        "update bob/PA_3"}},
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
  handle_participant_update(
      room, std::vector<Info>{info("XX_1", "mallory", Info::ACTIVE), info("PA_1", "bob", Info::ACTIVE)});
  EXPECT_EQ(room.take(), (Steps{"connected bob/PA_1", "active bob/PA_1", "update bob/PA_1"}));
  EXPECT_EQ(log.count("livekit::room", "skipping participant update with an invalid sid: XX_1", mark), 1);

  // Shared infos, as the engine's event carries them; a missing one is passed over.
  std::vector<std::shared_ptr<const Info>> shared{nullptr,
                                                  std::make_shared<const Info>(info("PA_1", "bob", Info::ACTIVE))};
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
      room,
      std::vector<Info>{info("PA_1", "bob", Info::ACTIVE,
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
  handle_participant_update(room,
                            std::vector<Info>{info("PA_1", "bob", Info::ACTIVE), info("PA_2", "carol", Info::ACTIVE)});
  room.take();
  disconnect_absent(room, {"carol"});
  EXPECT_EQ(room.take(), (Steps{"disconnected bob/PA_1"}));
  EXPECT_EQ(log.count("livekit::room", "synthesizing disconnect for absent participant: bob", mark), 1);
}

TEST(ParticipantUpdates, ARoomMoveRefreshesTheTokenAndReportsMovedLast) {
  RecordingRoom room;
  handle_participant_update(room,
                            std::vector<Info>{info("PA_1", "bob", Info::ACTIVE), info("PA_2", "carol", Info::ACTIVE)});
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
