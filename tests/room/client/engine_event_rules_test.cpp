// Engine-event arms that decide without the room: media track ids, active
// speakers and server mute requests.

#include <gtest/gtest.h>

#include <map>

#include "room/client/engine_event_rules.hpp"
#include "room/client/media_track_ids.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace tl::room;

TEST(MediaTrackIds, TheStreamIdNamesParticipantAndTrack) {
  const struct {
    const char* what;
    MediaTrackOrigin origin;
    std::optional<MediaTrackIds> ids;
    const char* line;  // a line logged on the way, or ""
  } cases[] = {
      {"two connections", {"PA_1|TR_2", "webrtc-id", false, std::nullopt, {}}, MediaTrackIds{"PA_1", "TR_2"}, ""},
      {"three parts",
       {"PA_1|TR_2|x", "TR_2", false, std::nullopt, {}},
       std::nullopt,
       "received track with an invalid track_id: PA_1|TR_2|x"},
      {"no bar",
       {"PA_1", "TR_2", false, std::nullopt, {}},
       std::nullopt,
       "received track with an invalid track_id: PA_1"},
      {"a stream part without TR keeps the track's id",
       {"PA_1|stream", "TR_5", false, std::nullopt, {}},
       MediaTrackIds{"PA_1", "TR_5"},
       ""},
      {"neither names a track",
       {"PA_1|stream", "webrtc-id", false, std::nullopt, {}},
       std::nullopt,
       "dropping remote track due to invalid TrackSid: track_id=webrtc-id, stream_id=stream, err=webrtc-id"},
      {"TR without the underscore is no track sid",
       {"PA_1|TRX", "x", false, std::nullopt, {}},
       std::nullopt,
       "dropping remote track due to invalid TrackSid: track_id=TRX, stream_id=TRX, err=TRX"},
      {"a participant part without PA_",
       {"XY|TR_2", "x", false, std::nullopt, {}},
       std::nullopt,
       "dropping remote track from an invalid participant sid: XY, stream_id=TR_2"},
      {"one connection: the mid table",
       {"PA_1|stream", "webrtc-id", true, "1", {{"1", "TR_7"}}},
       MediaTrackIds{"PA_1", "TR_7"},
       "resolved track_id from mid: mid=1, track_id=TR_7"},
      {"one connection: a mid the table lacks",
       {"PA_1|TR_2", "webrtc-id", true, "4", {{"1", "TR_7"}}},
       std::nullopt,
       "could not resolve track_id for mid=4, using track.id()=webrtc-id"},
      {"one connection: no mid keeps the track's id",
       {"PA_1|TR_2", "TR_3", true, std::nullopt, {{"1", "TR_7"}}},
       MediaTrackIds{"PA_1", "TR_3"},
       ""},
  };
  auto& log = tl::test::LogCapture::installed();
  for (const auto& c : cases) {
    const auto mark = log.mark();
    EXPECT_EQ(resolve_media_track(c.origin), c.ids) << c.what;
    if (*c.line) {
      EXPECT_EQ(log.count("livekit::room", c.line, mark), 1) << c.what;
    }
  }
}

// Participants by sid, with what the arms set on them.
struct Speakers {
  using Participant = std::string;
  std::map<std::string, std::pair<bool, float>> known{{"PA_local", {}}, {"PA_1", {}}, {"PA_2", {}}, {"PA_3", {}}};
  std::optional<Participant> participant_by_sid(std::string_view sid) const {
    if (!known.contains(std::string(sid))) return std::nullopt;
    return std::string(sid);
  }
  void set_speaking(const Participant& p, bool speaking) { known[p].first = speaking; }
  void set_audio_level(const Participant& p, float level) { known[p].second = level; }
};

livekit::SpeakerInfo speaker(const std::string& sid, float level, bool active) {
  livekit::SpeakerInfo s;
  s.set_sid(sid);
  s.set_level(level);
  s.set_active(active);
  return s;
}

TEST(ActiveSpeakers, ActiveOnesAreListedQuietestFirst) {
  const struct {
    const char* what;
    std::vector<livekit::SpeakerInfo> speakers;
    std::vector<std::string> listed;
  } cases[] = {
      {"0.7 then 0.2", {speaker("PA_1", 0.7f, true), speaker("PA_2", 0.2f, true)}, {"PA_2", "PA_1"}},
      {"the local participant counts",
       {speaker("PA_local", 0.5f, true), speaker("PA_1", 0.6f, true)},
       {"PA_local", "PA_1"}},
      {"equal levels keep the server's order",
       {speaker("PA_2", 0.4f, true), speaker("PA_1", 0.4f, true)},
       {"PA_2", "PA_1"}},
      {"nobody active", {speaker("PA_1", 0.7f, false)}, {}},
      {"unknown, invalid and not-a-number are skipped",
       {speaker("PA_9", 0.1f, true), speaker("XX", 0.1f, true), speaker("PA_3", std::nanf(""), true),
        speaker("PA_1", 0.3f, true)},
       {"PA_1"}},
  };
  for (const auto& c : cases) {
    Speakers table;
    EXPECT_EQ(apply_speakers(table, c.speakers), c.listed) << c.what;
  }

  // Inactive speakers get their flag and level too; shared infos are read alike.
  Speakers table;
  table.known["PA_1"] = {true, 0.9f};
  std::vector<std::shared_ptr<const livekit::SpeakerInfo>> shared{
      std::make_shared<const livekit::SpeakerInfo>(speaker("PA_1", 0.05f, false))};
  EXPECT_TRUE(apply_speakers(table, shared).empty());
  EXPECT_EQ(table.known["PA_1"], (std::pair<bool, float>{false, 0.05f}));
}

// Remote participants by identity and sid.
struct Senders {
  using Remote = std::string;
  std::map<std::string, std::string> by_identity{{"bob", "PA_1"}, {"carol", "PA_2"}};
  std::optional<Remote> remote_by_identity(std::string_view identity) const {
    auto it = by_identity.find(std::string(identity));
    if (it == by_identity.end()) return std::nullopt;
    return it->first;
  }
  std::optional<Remote> remote_by_sid(std::string_view sid) const {
    for (const auto& [identity, s] : by_identity)
      if (s == sid) return identity;
    return std::nullopt;
  }
};

TEST(Senders, DataByIdentityThenSidAndDtmfOnlyByIdentity) {
  using O = std::optional<std::string>;
  const struct {
    O identity, sid, sender;
  } data_cases[] = {
      {"bob", std::nullopt, "bob"}, {std::nullopt, "PA_2", "carol"}, {"eve", "PA_2", "carol"},
      {"bob", "PA_2", "bob"},       {"eve", "PA_9", std::nullopt},   {std::nullopt, std::nullopt, std::nullopt},
  };
  Senders table;
  for (const auto& c : data_cases)
    EXPECT_EQ(data_sender(table, c.identity, c.sid), c.sender) << c.identity.value_or("-") << c.sid.value_or("-");

  EXPECT_EQ(dtmf_sender(table, "bob"), std::optional<O>(O("bob")));
  EXPECT_EQ(dtmf_sender(table, ""), std::optional<O>(O()));
  EXPECT_EQ(dtmf_sender(table, "eve"), std::nullopt) << "an unknown identity drops the tone";
}

// Local publications: sid -> whether it holds a track, and that track's flag.
struct LocalPublications {
  using Publication = std::string;
  struct Entry {
    bool has_track = true;
    bool track_muted = false;
  };
  std::map<std::string, Entry> entries;
  std::vector<std::string> reports;  // what the publication's handlers reported

  std::optional<Publication> find(std::string_view sid) const {
    if (!entries.contains(std::string(sid))) return std::nullopt;
    return std::string(sid);
  }
  bool set_track_muted(const Publication& p, bool muted) {
    auto& e = entries[p];
    if (!e.has_track || e.track_muted == muted) return false;
    e.track_muted = muted;
    reports.push_back(muted ? "muted" : "unmuted");  // the track's handler runs the publication's
    return true;
  }
  void run_publication_handler(const Publication&, bool muted) { reports.push_back(muted ? "muted" : "unmuted"); }
};

TEST(ServerMute, AChangeIsReportedOnce) {
  const struct {
    const char* what;
    LocalPublications::Entry entry;
    std::string sid;
    bool muted;
    ServerMuteOutcome outcome;
    std::vector<std::string> reports;
    bool track_muted_after;
  } cases[] = {
      {"mute an unmuted track", {true, false}, "TR_1", true, ServerMuteOutcome::TrackChanged, {"muted"}, true},
      {"mute a muted track", {true, true}, "TR_1", true, ServerMuteOutcome::HandlerRun, {"muted"}, true},
      {"unmute a muted track", {true, true}, "TR_1", false, ServerMuteOutcome::TrackChanged, {"unmuted"}, false},
      {"a publication without a track", {false, false}, "TR_1", true, ServerMuteOutcome::HandlerRun, {"muted"}, false},
      {"an unknown track", {true, false}, "TR_2", true, ServerMuteOutcome::NotFound, {}, false},
      {"an invalid sid", {true, false}, "XX_1", true, ServerMuteOutcome::InvalidSid, {}, false},
  };
  auto& log = tl::test::LogCapture::installed();
  for (const auto& c : cases) {
    const auto mark = log.mark();
    LocalPublications pubs;
    pubs.entries["TR_1"] = c.entry;
    EXPECT_EQ(handle_server_mute(pubs, c.sid, c.muted), c.outcome) << c.what;
    EXPECT_EQ(pubs.reports, c.reports) << c.what;
    EXPECT_EQ(pubs.entries["TR_1"].track_muted, c.track_muted_after) << c.what;
    if (c.outcome == ServerMuteOutcome::NotFound) {
      EXPECT_EQ(log.count("livekit::room", "Track not found in mute request: " + c.sid, mark), 1) << c.what;
    }
    if (c.outcome == ServerMuteOutcome::InvalidSid) {
      EXPECT_EQ(log.count("livekit::room", "Invalid track sid in mute request: " + c.sid, mark), 1) << c.what;
    }
  }
}

}  // namespace
