// The room's engine-event arms against the test SFU: participants coming,
// going and changing, speakers, a server mute of our track, a room move and
// the data packets of others.

#include "room_fixture.hpp"

#include "platform/async/run_on.hpp"
#include "platform/rtc/data_packet_cryptor.hpp"
#include "platform/rtc/key_provider.hpp"
#include "room/client/plugin_registry.hpp"
#include "room/engine/rtc_session.hpp"
#include "support/base64url.hpp"
#include "support/heard_audio.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

namespace tl::room::test {
namespace {

Json participant(const std::string& sid, const std::string& identity, int state, Json tracks = Json::array()) {
  return {{"sid", sid}, {"identity", identity}, {"name", identity}, {"state", state}, {"tracks", std::move(tracks)}};
}
Json audio_track(const std::string& sid) { return {{"sid", sid}, {"type", 0}, {"name", "mic"}, {"source", 2}}; }

// One line per room event that tells who came, went or changed.
std::optional<std::string> describe(const RoomEvent& event) {
  using namespace room_events;
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ParticipantConnected>)
          return "ParticipantConnected " + e.participant.identity();
        if constexpr (std::is_same_v<E, ParticipantActive>) return "ParticipantActive " + e.participant.identity();
        if constexpr (std::is_same_v<E, ParticipantDisconnected>)
          return "ParticipantDisconnected " + e.participant.identity() + " " + e.participant.sid();
        if constexpr (std::is_same_v<E, TrackPublished>) return "TrackPublished " + e.publication.sid();
        if constexpr (std::is_same_v<E, TrackUnpublished>) return "TrackUnpublished " + e.publication.sid();
        if constexpr (std::is_same_v<E, TrackMuted>) return "TrackMuted " + e.publication.sid();
        if constexpr (std::is_same_v<E, TrackUnmuted>) return "TrackUnmuted " + e.publication.sid();
        if constexpr (std::is_same_v<E, DataTrackOutputA>)
          return "DataTrackPublished " + e.item.participant_identity + " " + e.item.info.sid();
        if constexpr (std::is_same_v<E, DataTrackOutputB>)
          return "DataTrackUnpublished " + e.item.participant_identity + " " + e.item.track_sid;
        if constexpr (std::is_same_v<E, ParticipantsUpdated> || std::is_same_v<E, ActiveSpeakersChanged>) {
          std::string out = std::is_same_v<E, ParticipantsUpdated> ? "ParticipantsUpdated" : "ActiveSpeakersChanged";
          if constexpr (std::is_same_v<E, ParticipantsUpdated>)
            for (const auto& p : e.participants) out += " " + p.identity();
          else
            for (const auto& p : e.speakers) out += " " + p.identity();
          return out;
        }
        if constexpr (std::is_same_v<E, Moved>) return "Moved " + e.room.sid.value_or("-") + " " + e.room.name;
        if constexpr (std::is_same_v<E, TokenRefreshed>) return std::string("TokenRefreshed");
        if constexpr (std::is_same_v<E, DataReceived>)
          return "DataReceived " + std::string(e.payload->begin(), e.payload->end()) + " " +
                 (e.participant ? e.participant->identity() : "-");
        if constexpr (std::is_same_v<E, ChatMessageReceived>)
          return "ChatMessageReceived " + e.message->message() + " " + e.participant.identity();
        if constexpr (std::is_same_v<E, SipDTMFReceived>)
          return "SipDTMFReceived " + std::to_string(e.code) + " " + (e.participant ? e.participant->identity() : "-");
        return std::nullopt;
      },
      event);
}

class RoomEvents : public RoomFixture {
 protected:
  // Sends the server messages, then a room update whose metadata marks the
  // end, and returns the described events raised before the mark.
  std::vector<std::string> after(SfuProcess& sfu, const std::vector<Json>& commands) {
    for (const auto& c : commands) sfu.command(c);
    const std::string mark = "mark-" + std::to_string(++marks_);
    Json room{{"name", "room"}, {"metadata", mark}};
    sfu.command(send({{"room_update", {{"room", room}}}}));
    std::vector<std::string> seen;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = next_event(500ms);
      if (!e) continue;
      if (auto* m = std::get_if<room_events::RoomMetadataChanged>(&*e); m && m->metadata == mark) return seen;
      if (auto text = describe(*e)) seen.push_back(*text);
    }
    ADD_FAILURE() << "no mark " << mark;
    return seen;
  }
  static Json update(std::vector<Json> participants) {
    return {{"cmd", "participant_update"}, {"participants", std::move(participants)}};
  }
  // Connects and waits until the SFU's subscriber data channels are open on
  // our side: a resume lists them, and the SFU sends packets only on them.
  void connect_and_open(SfuProcess& sfu, RoomOptions o = options()) {
    ASSERT_NO_FATAL_FAILURE(connect_room(sfu, std::move(o)));
    auto open = sfu.wait_for(
        [](const Json& e) {
          return e.value("event", "") == "pc_state" && e.value("pc", "") == "subscriber" &&
                 e.value("state", "") == "connected";
        },
        20s);
    ASSERT_FALSE(open.is_null());
    // Read on the engine's strand, which owns the session's channels.
    const auto& rtc_engine = room_->session()->rtc_engine();
    auto channels_open = [&] {
      return run(async::call_on(rtc_engine->strand(), [&] {
        auto session = rtc_engine->current_session();
        if (!session) return false;
        for (auto kind : {engine::DataPacketKind::Reliable, engine::DataPacketKind::Lossy}) {
          auto dc = session->data_channel(engine::SignalTarget::Subscriber, kind);
          if (!dc || dc->state() != rtc::DataChannelState::Open) return false;
        }
        return true;
      }));
    };
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !channels_open() && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(channels_open());
  }
  static Json send(Json response) { return {{"cmd", "send"}, {"response", std::move(response)}}; }

  int marks_ = 0;
};

using Lines = std::vector<std::string>;

TEST_F(RoomEvents, ParticipantUpdatesRaiseTheirSequences) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));

  struct Step {
    const char* what;
    std::vector<Json> commands;
    Lines expected;
  };
  const std::vector<Step> steps{
      {"joining active with a track",
       {update({participant("PA_A", "alice", 2, Json::array({audio_track("TR_A1")}))})},
       {"ParticipantConnected alice", "ParticipantActive alice", "TrackPublished TR_A1"}},
      {"joined, then active",
       {update({participant("PA_B", "bob", 1)}), update({participant("PA_B", "bob", 2)})},
       {"ParticipantConnected bob", "ParticipantActive bob", "ParticipantsUpdated bob"}},
      {"a dropped track",
       {update({participant("PA_A", "alice", 2)})},
       {"TrackUnpublished TR_A1", "ParticipantsUpdated alice"}},
      {"a new sid for the same identity",
       {update({participant("PA_B2", "bob", 2, Json::array({audio_track("TR_B1")}))})},
       {"ParticipantDisconnected bob PA_B", "ParticipantConnected bob", "ParticipantActive bob",
        "TrackPublished TR_B1"}},
      {"disconnected",
       {update({participant("PA_B2", "bob", 3, Json::array({audio_track("TR_B1")}))})},
       {"TrackUnpublished TR_B1", "ParticipantDisconnected bob PA_B2"}},
      {"an invalid sid is skipped, the rest applied",
       {update({participant("XX_1", "mallory", 2), participant("PA_C", "carol", 2)})},
       {"ParticipantConnected carol", "ParticipantActive carol"}},
  };
  for (const auto& step : steps) EXPECT_EQ(after(sfu, step.commands), step.expected) << step.what;

  auto remotes = room_->remote_participants();
  EXPECT_TRUE(remotes.contains("alice"));
  EXPECT_FALSE(remotes.contains("bob"));
  EXPECT_FALSE(remotes.contains("mallory"));
}

// Updates that wait unread behind the join fold; a participant that came
// and went among them is still connected, publishes, unpublishes and goes,
// its data tracks too: the room ignores the departure of a participant it
// never saw.
TEST_F(RoomEvents, AParticipantThatCameAndWentInAnUnreadBacklogIsStillSeen) {
  Json came = participant("PA_S", "sam", 2, Json::array({audio_track("TR_S1")}));
  came["data_tracks"] = Json::array({{{"pub_handle", 1}, {"sid", "DTR_S1"}, {"name", "telemetry"}}});
  const Json went = participant("PA_S", "sam", 3);
  // Past the 64 unread messages from which updates fold.
  const Json filler = {{"count", 100}};
  const Json after_join = Json::array(
      {{{"update", {{"participants", Json::array({came})}}}}, {{"update", {{"participants", Json::array({went})}}}}});
  SfuProcess sfu(kToken, {{"flood_after_join", filler}, {"after_join", after_join}});
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));

  // The data-track manager answers on a task of its own, apart from the
  // room's handling of the updates: its notices may come after the mark.
  Lines sam, data_tracks;
  auto keep = [&](const std::string& line) {
    if (line.starts_with("DataTrack"))
      data_tracks.push_back(line);
    else if (line.find("sam") != std::string::npos || line.find("TR_S1") != std::string::npos)
      sam.push_back(line);
  };
  for (const auto& line : after(sfu, {})) keep(line);
  EXPECT_EQ(sam, (Lines{"ParticipantConnected sam", "ParticipantActive sam", "TrackPublished TR_S1",
                        "TrackUnpublished TR_S1", "ParticipantDisconnected sam PA_S"}));
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       data_tracks.size() < 2 && std::chrono::steady_clock::now() < deadline;)
    if (auto e = next_event(500ms))
      if (auto text = describe(*e)) keep(*text);
  EXPECT_EQ(data_tracks, (Lines{"DataTrackPublished sam DTR_S1", "DataTrackUnpublished sam DTR_S1"}));
}

TEST_F(RoomEvents, SpeakersAreListedQuietestFirst) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  (void)after(
      sfu, {update({participant("PA_A", "alice", 2), participant("PA_B", "bob", 2), participant("PA_C", "carol", 2)})});

  Json speakers{{"speakers_changed",
                 {{"speakers", Json::array({{{"sid", "PA_B"}, {"level", 0.7}, {"active", true}},
                                            {{"sid", "PA_C"}, {"level", 0.1}, {"active", false}},
                                            {{"sid", "PA_UNKNOWN"}, {"level", 0.9}, {"active", true}},
                                            {{"sid", "PA_A"}, {"level", 0.2}, {"active", true}}})}}}};
  EXPECT_EQ(after(sfu, {send(speakers)}), (Lines{"ActiveSpeakersChanged alice bob"}));
  auto stored = room_->session()->active_speakers();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].identity(), "alice");
  auto remotes = room_->remote_participants();
  EXPECT_TRUE(remotes.at("bob").info().speaking);
  EXPECT_FLOAT_EQ(remotes.at("bob").info().audio_level, 0.7f);
  EXPECT_FALSE(remotes.at("carol").info().speaking);
  EXPECT_FLOAT_EQ(remotes.at("carol").info().audio_level, 0.1f);
}

TEST_F(RoomEvents, AServerMuteMutesTheLocalTrackAndIsReportedOnce) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto source = rtc::AudioSource::create(48000, 1);
  auto track = LocalTrack::create_audio_track(source);
  ASSERT_TRUE(track);
  TrackPublishOptions o;
  o.source = TrackSource::Microphone;
  auto pub = run(room_->local_participant().publish_track(*track, o));
  ASSERT_TRUE(pub) << pub.error().text();
  const auto sid = pub->sid();
  const auto before = requests(sfu, "mute").size();

  EXPECT_EQ(after(sfu, {send({{"mute", {{"sid", sid}, {"muted", true}}}})}), (Lines{"TrackMuted " + sid}));
  EXPECT_TRUE(track->is_muted());
  EXPECT_TRUE(pub->is_muted());
  // Already muted: still reported, once.
  EXPECT_EQ(after(sfu, {send({{"mute", {{"sid", sid}, {"muted", true}}}})}), (Lines{"TrackMuted " + sid}));
  EXPECT_EQ(after(sfu, {send({{"mute", {{"sid", sid}, {"muted", false}}}})}), (Lines{"TrackUnmuted " + sid}));
  EXPECT_FALSE(track->is_muted());
  // Unknown and invalid sids change nothing.
  EXPECT_EQ(after(sfu, {send({{"mute", {{"sid", "TR_NONE"}, {"muted", true}}}}),
                        send({{"mute", {{"sid", "bad"}, {"muted", true}}}})}),
            Lines{});
  EXPECT_FALSE(track->is_muted());
  // Each reported change also reached the server, in order.
  std::vector<Json> mutes;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       mutes.size() < before + 3 && std::chrono::steady_clock::now() < deadline;) {
    mutes = requests(sfu, "mute");
    if (mutes.size() < before + 3) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(mutes.size(), before + 3);
  EXPECT_TRUE(mutes[before]["body"].value("muted", false));
  EXPECT_FALSE(mutes.back()["body"].value("muted", false));
}

// What the plugins were told: (URL, token) pairs.
std::mutex plugin_mutex;
std::vector<std::pair<std::string, std::string>> plugin_calls;
void record_plugin_call(const char* url, const char* token) {
  std::lock_guard lock(plugin_mutex);
  plugin_calls.emplace_back(url, token);
}

TEST_F(RoomEvents, ARoomMoveUpdatesDropsTheAbsentAndReportsTheMove) {
  const std::string moved_token = "eyJ.moved-room-token.sig";
  auto plugin = std::make_shared<RegisteredPlugin>();
  plugin->plugin_callback = record_plugin_call;
  register_plugin("room-move-test", plugin);
  {
    // The registry is the process's: only what this test's room tells counts.
    std::lock_guard lock(plugin_mutex);
    plugin_calls.clear();
  }
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  (void)after(sfu, {update({participant("PA_A", "alice", 2), participant("PA_B", "bob", 2)})});
  const auto local = room_->local_participant();

  Json local_info = participant(local.sid(), local.identity(), 2);
  local_info["metadata"] = "moved";
  Json moved{{"room_moved",
              {{"token", moved_token},
               {"room", {{"sid", "RM_MOVED"}, {"name", "elsewhere"}}},
               {"participant", local_info},
               {"other_participants", Json::array({participant("PA_A", "alice", 2)})}}}};
  auto seen = after(sfu, {send(moved)});
  EXPECT_EQ(seen, (Lines{"TokenRefreshed", "ParticipantsUpdated " + local.identity(),
                         "ParticipantDisconnected bob PA_B", "ParticipantsUpdated alice", "Moved RM_MOVED elsewhere"}));
  EXPECT_EQ(room_->local_participant().metadata(), "moved");
  EXPECT_FALSE(room_->remote_participants().contains("bob"));
  {
    // The plugins hear of the move with the URL the session signals through.
    std::lock_guard lock(plugin_mutex);
    EXPECT_EQ(plugin_calls, (std::vector<std::pair<std::string, std::string>>{{sfu.url(), moved_token}}));
  }
  EXPECT_TRUE(tl::test::no_secret_logged({moved_token}, log_mark_));
}

TEST_F(RoomEvents, AResumeSendsWhatTheClientHoldsThenReconnects) {
  SfuProcess sfu(kToken);
  connect_and_open(sfu);
  const auto log_mark = tl::test::LogCapture::installed().mark();
  (void)after(sfu,
              {update({participant("PA_A", "alice", 2, Json::array({audio_track("TR_A1"), audio_track("TR_A2")}))})});
  auto alice = room_->remote_participants().at("alice");
  auto second = alice.get_track_publication("TR_A2");
  ASSERT_TRUE(second && second->remote());
  EXPECT_TRUE(second->remote()->wanted());
  auto unsubscribed = run(room_->session()->set_subscribed(alice, *second, false));
  ASSERT_TRUE(unsubscribed) << unsubscribed.error().text();
  auto asked = wait_request(sfu, "subscription");
  ASSERT_FALSE(asked.is_null());
  EXPECT_EQ(asked["body"]["track_sids"], Json::array({"TR_A2"}));
  EXPECT_FALSE(asked["body"].value("subscribe", false));

  sfu.command({{"cmd", "drop"}});
  EXPECT_TRUE(next<room_events::Reconnecting>(20s));
  auto sync = sfu.wait_for([](const Json& e) { return e.value("event", "") == "sync_state"; }, 30s);
  ASSERT_FALSE(sync.is_null());
  EXPECT_EQ(sync.value("answer_type", ""), "answer");
  EXPECT_EQ(sync.value("offer_type", ""), "offer");
  EXPECT_TRUE(sync.value("answer_matches", false)) << sync.dump();
  EXPECT_TRUE(sync.value("offer_matches", false)) << sync.dump();
  EXPECT_TRUE(sync.value("data_channels_match", false)) << sync.dump();
  // The room subscribes automatically: only the track we gave up is named.
  EXPECT_FALSE(sync["subscription"].value("subscribe", false));
  EXPECT_EQ(sync["subscription"]["track_sids"], Json::array({"TR_A2"})) << sync.dump();
  EXPECT_TRUE(next<room_events::Reconnected>(30s));
  EXPECT_EQ(room_->connection_state(), ConnectionState::Connected);
  EXPECT_TRUE(tl::test::LogCapture::installed().wait_for_count("sending sync state ", 1, 5s, log_mark));
}

// A room that subscribes to nothing by itself has nothing to name after a
// resume, the participants of its join included.
TEST_F(RoomEvents, WithoutAutoSubscribeAResumeAsksForNoTrack) {
  SfuProcess sfu(kToken,
                 {{"other_participants",
                   Json::array({participant("PA_J", "joined-before", 2, Json::array({audio_track("TR_J1")}))})}});
  auto o = options();
  o.auto_subscribe = false;
  connect_and_open(sfu, o);
  (void)after(sfu, {update({participant("PA_A", "alice", 2, Json::array({audio_track("TR_A1")}))})});
  for (const auto& [identity, p] : room_->remote_participants())
    for (const auto& [sid, pub] : p.track_publications()) EXPECT_FALSE(pub.remote()->wanted()) << sid;

  sfu.command({{"cmd", "drop"}});
  auto sync = sfu.wait_for([](const Json& e) { return e.value("event", "") == "sync_state"; }, 30s);
  ASSERT_FALSE(sync.is_null());
  EXPECT_TRUE(sync["subscription"].value("subscribe", false)) << sync.dump();
  EXPECT_EQ(sync["subscription"].value("track_sids", Json::array()), Json::array()) << sync.dump();
  EXPECT_TRUE(next<room_events::Reconnected>(30s));
}

// The permissions set once reach the server again whenever it may have lost
// them: after a resume, and after a restart once the tracks are back.
TEST_F(RoomEvents, SubscriptionPermissionsAreSentAgainAfterAResumeAndAfterARestart) {
  SfuProcess sfu(kToken);
  connect_and_open(sfu);
  std::vector<TrackPermission> permissions{{"alice", {"TR_X", "TR_Y"}, false}, {"bob", {}, true}};
  run(room_->local_participant().set_track_subscription_permissions(false, permissions));
  const Json expected{{"event", "subscription_permission"},
                      {"all_participants", false},
                      {"track_permissions", Json::array({{{"participant_sid", ""},
                                                          {"participant_identity", "alice"},
                                                          {"track_sids", Json::array({"TR_X", "TR_Y"})},
                                                          {"all_tracks", false}},
                                                         {{"participant_sid", ""},
                                                          {"participant_identity", "bob"},
                                                          {"track_sids", Json::array()},
                                                          {"all_tracks", true}}})}};
  EXPECT_EQ(sfu.wait_event("subscription_permission"), expected);

  auto mark = sfu.mark();
  sfu.command({{"cmd", "drop"}});
  ASSERT_FALSE(sfu.wait_event("resumed", 30s, mark).is_null());
  EXPECT_EQ(sfu.wait_event("subscription_permission", 30s, mark), expected);
  ASSERT_TRUE(next<room_events::Reconnected>(30s));

  // Once a track is published our layer cannot resume: the engine restarts.
  auto track = LocalTrack::create_audio_track(rtc::AudioSource::create(48000, 1));
  ASSERT_TRUE(track);
  auto pub = run(room_->local_participant().publish_track(*track, TrackPublishOptions{}));
  ASSERT_TRUE(pub) << pub.error().text();
  mark = sfu.mark();
  sfu.command({{"cmd", "drop"}});
  ASSERT_TRUE(next<room_events::LocalTrackRepublished>(40s));
  EXPECT_EQ(sfu.wait_event("subscription_permission", 30s, mark), expected);
  EXPECT_TRUE(next<room_events::Reconnected>(20s));
}

TEST_F(RoomEvents, AfterARestartEveryLocalTrackIsPublishedAgainAndSoundsAgain) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto source = rtc::AudioSource::create(48000, 1);
  auto track = LocalTrack::create_audio_track(source);
  ASSERT_TRUE(track);
  TrackPublishOptions o;
  o.source = TrackSource::Microphone;
  o.dtx = false;
  auto pub = run(room_->local_participant().publish_track(*track, o));
  ASSERT_TRUE(pub) << pub.error().text();
  tl::test::ToneFeeder feeder(source, 440);
  auto first_tone = sfu.wait_event("tone", 20s);
  ASSERT_FALSE(first_tone.is_null());
  sync(sfu);
  const auto before = sfu.seen([](const Json&) { return true; }).size();

  // Our layer cannot restart ICE, so the resume after a publish ends in a
  // full restart.
  sfu.command({{"cmd", "drop"}});
  auto republished = next<room_events::LocalTrackRepublished>(40s);
  ASSERT_TRUE(republished);
  EXPECT_EQ(republished->old_sid, pub->sid());
  EXPECT_TRUE(republished->track.same_as(*track));
  EXPECT_TRUE(republished->publication.sid().starts_with("TR_"));
  EXPECT_FALSE(republished->publication.publish_options().dtx);
  EXPECT_EQ(republished->publication.publish_options().source, TrackSource::Microphone);
  EXPECT_TRUE(next<room_events::Reconnected>(20s));
  EXPECT_EQ(room_->connection_state(), ConnectionState::Connected);

  auto again = wait_request(sfu, "add_track", before, 10s);
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again["body"].value("cid", ""), track->rtc_id());
  EXPECT_TRUE(again["body"].value("disable_dtx", false));
  auto tone = sfu.wait_for([](const Json& e) { return e.value("event", "") == "tone"; }, 30s, before);
  ASSERT_FALSE(tone.is_null());
  EXPECT_NEAR(tone["frequency"].get<double>(), 440.0, 440.0 * 0.02);
}

// What we ask of other participants' tracks reaches the server as one
// UpdateTrackSettings each.
TEST_F(RoomEvents, RemoteTrackSettingsReachTheServer) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto ask = [&](asio::awaitable<RoomResult<>> request) {
    const auto mark = sfu.mark();
    auto spawned = run(std::move(request));
    EXPECT_TRUE(spawned) << spawned.error().text();
    return wait_request(sfu, "track_setting", mark)["body"];
  };

  sfu.command({{"cmd", "remote_publish"}, {"identity", "bob"}, {"update", "before"}});
  auto subscribed = next<room_events::TrackSubscribed>(20s);
  ASSERT_TRUE(subscribed);
  const auto audio = subscribed->publication;
  auto paused = ask(room_->session()->set_track_enabled(audio, false));
  EXPECT_EQ(paused["track_sids"], Json::array({audio.sid()}));
  EXPECT_TRUE(paused.value("disabled", false));
  auto resumed = ask(room_->session()->set_track_enabled(audio, true));
  EXPECT_EQ(resumed["track_sids"], Json::array({audio.sid()}));
  EXPECT_FALSE(resumed.value("disabled", false));

  Json camera{{"sid", "TR_V1"}, {"type", 1}, {"name", "cam"}, {"source", 1}, {"width", 1280}, {"height", 720}};
  (void)after(sfu, {update({participant("PA_C", "carol", 2, Json::array({camera}))})});
  auto video = room_->remote_participants().at("carol").get_track_publication("TR_V1");
  ASSERT_TRUE(video);
  const auto log_mark = tl::test::LogCapture::installed().mark();
  const struct {
    const char* what;
    asio::awaitable<RoomResult<>> (*request)(RoomSession&, TrackPublication);
    Json expected;  // every field the request sets; the others stay absent (0)
  } cases[] = {
      {"a quality",
       [](RoomSession& s, TrackPublication p) { return s.set_video_quality(std::move(p), livekit::HIGH); },
       {{"track_sids", Json::array({"TR_V1"})}, {"quality", 2}}},
      {"paused, in the announced size",
       [](RoomSession& s, TrackPublication p) { return s.set_track_enabled(std::move(p), false); },
       {{"track_sids", Json::array({"TR_V1"})}, {"disabled", true}, {"width", 1280}, {"height", 720}}},
      {"a size while we hold no track of it",
       [](RoomSession& s, TrackPublication p) { return s.update_track_settings(std::move(p), 640, 360); },
       {{"track_sids", Json::array({"TR_V1"})}, {"disabled", true}, {"width", 640}, {"height", 360}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request(*room_->session(), *video)), c.expected) << c.what;
  EXPECT_TRUE(tl::test::LogCapture::installed().wait_for_count(
      "subscriber: sending UpdateTrackSettings to SFU: track=TR_V1, quality=High", 1, 5s, log_mark));
}

// Crossings of zero upwards per second: the frequency of a clean tone.
double tone_frequency(const std::vector<std::int16_t>& samples, double rate) {
  std::size_t rises = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) rises += samples[i - 1] < 0 && samples[i] >= 0;
  return samples.empty() ? 0 : rises * rate / double(samples.size());
}

TEST_F(RoomEvents, ARemoteToneIsSubscribedAndMediaWithoutItsUpdateFails) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  room_->session()->set_publication_wait({1500ms, 50ms});

  sfu.command({{"cmd", "remote_publish"}, {"identity", "bob"}, {"update", "before"}, {"frequency", 330}});
  auto subscribed = next<room_events::TrackSubscribed>(20s);
  ASSERT_TRUE(subscribed && subscribed->track);
  EXPECT_EQ(subscribed->participant.identity(), "bob");
  EXPECT_EQ(subscribed->track->sid(), subscribed->publication.sid());
  ASSERT_TRUE(subscribed->publication.remote());
  auto held = subscribed->publication.remote()->track();
  ASSERT_TRUE(held && held->same_as(*subscribed->track));

  auto heard = std::make_shared<tl::test::HeardAudio>();
  const auto rtc_track = subscribed->track->rtc_track();
  rtc_track->set_audio_sink(tl::test::HeardAudio::sink(heard));
  const std::size_t second = 48000;
  heard->wait_for(second, 15s);
  rtc_track->set_audio_sink({});
  ASSERT_GE(heard->size(), second);
  EXPECT_NEAR(tone_frequency(heard->last(second / 2), 48000), 330.0, 10.0);

  // Carol is known but never publishes the track she sends.
  (void)after(sfu, {update({participant("PA_CAROL", "carol", 2)})});
  const auto mark = tl::test::LogCapture::installed().mark();
  sfu.command({{"cmd", "remote_publish"}, {"identity", "carol"}, {"sid", "PA_CAROL"}, {"update", "never"}});
  auto failed = next<room_events::TrackSubscriptionFailed>(20s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->participant.identity(), "carol");
  EXPECT_TRUE(failed->track_sid.starts_with("TR_"));
  EXPECT_NE(failed->error.find("could not find published track with sid: "), std::string::npos);
  EXPECT_TRUE(
      tl::test::LogCapture::installed().wait_for_count("could not find published track with sid: ", 1, 5s, mark));
}

// Packets from others on the SFU's subscriber channel. The channel keeps
// their order, so a last known packet marks that the earlier ones were
// handled.
class PacketsFromOthers : public RoomEvents {
 protected:
  void send_packet(SfuProcess& sfu, Json packet) {
    sfu.command({{"cmd", "send_data"}, {"label", "_reliable"}, {"pc", "subscriber"}, {"packet", std::move(packet)}});
  }
  // "end" from nobody, base64.
  std::vector<std::string> through_end(SfuProcess& sfu, std::vector<Json> packets) {
    for (auto& p : packets) send_packet(sfu, std::move(p));
    send_packet(sfu, {{"user", {{"payload", "ZW5k"}}}});
    std::vector<std::string> seen;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = next_event(500ms);
      if (!e) continue;
      auto text = describe(*e);
      if (!text) continue;
      if (*text == "DataReceived end -") return seen;
      seen.push_back(*text);
    }
    ADD_FAILURE() << "the end packet never came";
    return seen;
  }
  // Publishes a user packet of ours; what the SFU received of it (null when
  // nothing came).
  Json publish_user_packet(SfuProcess& sfu, const std::string& payload) {
    sync(sfu);
    const auto from = sfu.seen([](const Json&) { return true; }).size();
    livekit::DataPacket packet;
    packet.mutable_user()->set_payload(payload);
    auto sent = run(room_->session()->rtc_engine()->publish_data(packet, engine::DataPacketKind::Reliable));
    EXPECT_TRUE(sent) << sent.error().text();
    auto seen = sent_packets(sfu, 1, from);
    return seen.empty() ? Json() : seen[0]["packet"];
  }
  // What the client sent on its data channels since `from`, once both
  // answers to RPC request `id` are among it (or the limit has passed).
  std::vector<Json> answers_to(SfuProcess& sfu, const std::string& id, std::size_t from) {
    auto answered = [&](const std::vector<Json>& sent, const char* kind) {
      return std::any_of(sent.begin(), sent.end(), [&](const Json& e) {
        const Json& packet = e.value("packet", Json::object());
        return packet.contains(kind) && packet.at(kind).value("request_id", "") == id;
      });
    };
    std::vector<Json> got;
    for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
      sync(sfu);
      got = sfu.seen([](const Json& e) { return e.value("event", "") == "data_packet"; }, from);
      if (answered(got, "rpc_ack") && answered(got, "rpc_response")) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }
  // The packets the client sent on its data channels since `from`.
  std::vector<Json> sent_packets(SfuProcess& sfu, std::size_t count, std::size_t from,
                                 std::chrono::milliseconds limit = 15s) {
    std::vector<Json> got;
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      sync(sfu);
      got = sfu.seen([](const Json& e) { return e.value("event", "") == "data_packet"; }, from);
      if (got.size() >= count) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }
};

TEST_F(PacketsFromOthers, DataChatAndDtmfNameTheirSenderWhenKnown) {
  SfuProcess sfu(kToken);
  connect_and_open(sfu);
  (void)after(sfu, {update({participant("PA_A", "alice", 2)})});
  struct Case {
    Json packet;
    Lines expected;
  };
  const std::vector<Case> cases{
      {{{"participant_identity", "alice"}, {"user", {{"payload", "aGkh"}, {"topic", "t"}}}},
       {"DataReceived hi! alice"}},
      {{{"participant_sid", "PA_A"}, {"user", {{"payload", "aGkh"}}}}, {"DataReceived hi! alice"}},
      {{{"participant_identity", "nobody"}, {"user", {{"payload", "aGkh"}}}}, {"DataReceived hi! -"}},
      {{{"participant_identity", "alice"}, {"chat_message", {{"id", "m1"}, {"message", "yo"}}}},
       {"ChatMessageReceived yo alice"}},
      {{{"participant_identity", "nobody"}, {"chat_message", {{"id", "m2"}, {"message", "yo"}}}}, {}},
      {{{"participant_identity", "alice"}, {"sip_dtmf", {{"code", 5}, {"digit", "5"}}}}, {"SipDTMFReceived 5 alice"}},
      {{{"participant_identity", "nobody"}, {"sip_dtmf", {{"code", 5}, {"digit", "5"}}}}, {}},
      {{{"sip_dtmf", {{"code", 7}, {"digit", "7"}}}}, {"SipDTMFReceived 7 -"}},
  };
  for (const auto& c : cases) EXPECT_EQ(through_end(sfu, {c.packet}), c.expected) << c.packet.dump();
}

TEST_F(PacketsFromOthers, AnRpcRequestIsAcknowledgedAndRefusedToItsCallerAlone) {
  SfuProcess sfu(kToken);
  connect_and_open(sfu);
  auto rpc = [](const std::string& id, int version, const std::string& caller) {
    Json p{{"rpc_request",
            {{"id", id}, {"method", "greet"}, {"payload", "{}"}, {"response_timeout_ms", 5000}, {"version", version}}}};
    if (!caller.empty()) p["participant_identity"] = caller;
    return p;
  };
  struct Case {
    const char* what;
    std::string id;
    int version;
    int code;
  };
  for (const auto& c : std::vector<Case>{{"version 1", "req-1", 1, 1400}, {"version 2", "req-2", 2, 1404}}) {
    sync(sfu);
    const auto from = sfu.seen([](const Json&) { return true; }).size();
    EXPECT_EQ(through_end(sfu, {rpc(c.id, c.version, "caller")}), Lines{}) << c.what;
    // The answers to this request, wherever they fall among what the client
    // sent since the mark: each once, the acknowledgement first. Found by
    // kind and id, not by position: the first two packets since the mark
    // need not be this request's. "First" is the client's order, carried by
    // the reliable sequence it stamps; the test peer's order of arrival has
    // put the response ahead, rarely, and that order is not the client's.
    auto sent = answers_to(sfu, c.id, from);
    const auto dump = std::string(c.what) + ": " + Json(sent).dump();
    std::vector<std::pair<std::string, Json>> answers;
    for (const auto& e : sent) {
      const Json& packet = e.value("packet", Json::object());
      for (const char* kind : {"rpc_ack", "rpc_response"})
        if (packet.contains(kind) && packet.at(kind).value("request_id", "") == c.id)
          answers.emplace_back(kind, packet);
    }
    ASSERT_EQ(answers.size(), 2u) << dump;
    std::sort(answers.begin(), answers.end(), [](const auto& a, const auto& b) {
      return a.second.value("sequence", 0) < b.second.value("sequence", 0);
    });
    EXPECT_EQ(answers[0].first, "rpc_ack") << dump;
    EXPECT_EQ(answers[1].first, "rpc_response") << dump;
    EXPECT_LT(answers[0].second.value("sequence", 0), answers[1].second.value("sequence", 0)) << dump;
    const Json& ack = answers[0].second;
    const Json& response = answers[1].second;
    EXPECT_EQ(ack.value("destination_identities", Json()), Json::array({"caller"})) << dump;
    EXPECT_EQ(response.value("rpc_response", Json::object()).value("error", Json::object()).value("code", 0), c.code)
        << dump;
    EXPECT_EQ(response.value("destination_identities", Json()), Json::array({"caller"})) << dump;
  }

  // Without a caller nothing is answered.
  sync(sfu);
  const auto from = sfu.seen([](const Json&) { return true; }).size();
  EXPECT_EQ(through_end(sfu, {rpc("req-3", 1, "")}), Lines{});
  EXPECT_TRUE(sent_packets(sfu, 1, from, 1s).empty());
}

// A stream header as a sender's packet: text or bytes, on a topic.
Json stream_header(const std::string& from, const std::string& id, const std::string& topic, bool text) {
  Json header{{"stream_id", id}, {"topic", topic}, {"mime_type", text ? "text/plain" : "application/octet-stream"}};
  if (text)
    header["text_header"] = Json::object();
  else
    header["byte_header"] = {{"name", "file"}};
  return {{"participant_identity", from}, {"stream_header", header}};
}

TEST_F(PacketsFromOthers, StreamsOnTheRpcTopicsAreNeverReported) {
  SfuProcess sfu(kToken);
  connect_and_open(sfu);
  (void)after(sfu, {update({participant("PA_A", "alice", 2)})});
  for (auto& p :
       {stream_header("alice", "s1", "lk.rpc_request", true), stream_header("alice", "s2", "lk.rpc_response", true),
        stream_header("alice", "s3", "lk.rpc_request", false), stream_header("alice", "s4", "chat", true)})
    send_packet(sfu, p);
  // Each stream is reported in the order its header came, so once the last
  // one is in, the earlier ones would have been too.
  std::vector<std::string> reported;
  for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
    auto e = next_event(500ms);
    if (!e) continue;
    if (auto* h = std::get_if<room_events::StreamHeaderReceived>(&*e))
      reported.push_back("header " + h->header->topic());
    if (auto* b = std::get_if<room_events::ByteStreamOpened>(&*e)) reported.push_back("bytes " + b->topic);
    if (auto* t = std::get_if<room_events::TextStreamOpened>(&*e)) {
      reported.push_back("text " + t->topic);
      if (t->topic == "chat") break;
    }
  }
  EXPECT_EQ(reported, (Lines{"header chat", "text chat"}));
}

TEST_F(PacketsFromOthers, AStreamLeftOpenEndsWhenItsSenderLeaves) {
  SfuProcess sfu(kToken);
  connect_and_open(sfu);
  (void)after(sfu, {update({participant("PA_A", "alice", 2)})});
  send_packet(sfu, stream_header("alice", "open-1", "chat", true));
  send_packet(sfu,
              {{"participant_identity", "alice"}, {"stream_chunk", {{"stream_id", "open-1"}, {"content", "aGk="}}}});
  auto opened = next<room_events::TextStreamOpened>(15s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->sender_identity, "alice");

  EXPECT_EQ(after(sfu, {update({participant("PA_A", "alice", 3)})}), (Lines{"ParticipantDisconnected alice PA_A"}));
  // Nothing more can come for the stream: its reader is told at once.
  auto read = run([](StreamReader reader) -> asio::awaitable<std::optional<Result<std::vector<std::uint8_t>>>> {
    auto all = co_await async::with_timeout(10s, reader->read_all());
    if (!all) co_return std::nullopt;
    co_return std::move(*all);
  }(opened->reader));
  ASSERT_TRUE(read) << "the read still waits";
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().message(), "the sender left before the stream ended");
}

// The room's stream limits reach its stream manager: a stream past the byte
// bound, and a sender's stream past the open-stream bound, end with errors.
TEST_F(PacketsFromOthers, TheRoomsStreamLimitsBoundWhatOthersSend) {
  SfuProcess sfu(kToken);
  RoomOptions o = options();
  o.incoming_stream_setting = IncomingStreamLimits{.stream_bytes = 8, .sender_streams = 1};
  connect_and_open(sfu, o);
  (void)after(sfu, {update({participant("PA_A", "alice", 2)})});
  auto chunk = [](const std::string& id, const std::string& base64) -> Json {
    return {{"participant_identity", "alice"}, {"stream_chunk", {{"stream_id", id}, {"content", base64}}}};
  };
  auto trailer = [](const std::string& id) -> Json {
    return {{"participant_identity", "alice"}, {"stream_trailer", {{"stream_id", id}}}};
  };
  for (auto& p : {stream_header("alice", "over-bytes", "chat", true), chunk("over-bytes", "aGVsbG8gd29ybGQh"),
                  trailer("over-bytes"), stream_header("alice", "pushed-out", "chat", true),
                  stream_header("alice", "last", "chat", true), chunk("last", "aGkh"), trailer("last")})
    send_packet(sfu, p);

  std::map<std::string, std::string> read;
  for (auto deadline = std::chrono::steady_clock::now() + 15s;
       read.size() < 3 && std::chrono::steady_clock::now() < deadline;) {
    auto opened = next<room_events::TextStreamOpened>(1s);
    if (!opened) continue;
    read[opened->reader->info().stream_id] = run([](StreamReader reader) -> asio::awaitable<std::string> {
      auto all = co_await async::with_timeout(5s, reader->read_all());
      if (!all) co_return "still open";
      if (!*all) co_return "error: " + all->error().message();
      co_return std::string(all->value().begin(), all->value().end());
    }(opened->reader));
  }
  EXPECT_EQ(read,
            (std::map<std::string, std::string>{{"over-bytes", "error: stream exceeded the incoming buffer limit"},
                                                {"pushed-out", "error: too many open streams from this sender"},
                                                {"last", "hi!"}}));
}

// With `e2ee` alone our packets go out clear, yet a sealed one from another
// participant is opened: the data-packet cryptor exists with either setting.
TEST_F(PacketsFromOthers, WithE2eeAloneSealedPacketsAreOpenedAndOursGoClear) {
  SfuProcess sfu(kToken);
  auto keys = rtc::KeyProvider::create();
  ASSERT_TRUE(keys->set_shared_key(0, std::vector<std::uint8_t>(32, 9)));
  RoomOptions o = options();
  o.e2ee = E2eeOptions{kEncryptionGcm, keys};
  connect_and_open(sfu, o);
  (void)after(sfu, {update({participant("PA_A", "alice", 2)})});

  // What alice's client sends: her user packet sealed under her identity.
  livekit::EncryptedPacketPayload inner;
  inner.mutable_user()->set_payload("sealed hi");
  const std::string plain = inner.SerializeAsString();
  rtc::DataPacketCryptor alices(rtc::EncryptionAlgorithm::AesGcm, keys);
  auto sealed = alices.encrypt_data_packet(
      "alice", 0, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  ASSERT_TRUE(sealed);
  livekit::DataPacket packet;
  packet.set_participant_identity("alice");
  auto* enc = packet.mutable_encrypted_packet();
  enc->set_encryption_type(livekit::Encryption::GCM);
  enc->set_iv(std::string(sealed->iv.begin(), sealed->iv.end()));
  enc->set_key_index(sealed->key_index);
  enc->set_encrypted_value(std::string(sealed->payload.begin(), sealed->payload.end()));
  sfu.command({{"cmd", "send_data"},
               {"label", "_reliable"},
               {"pc", "subscriber"},
               {"raw", tl::test::b64url(packet.SerializeAsString())}});
  EXPECT_EQ(through_end(sfu, {}), (Lines{"DataReceived sealed hi alice"}));

  auto ours = publish_user_packet(sfu, "open");
  EXPECT_EQ(ours.value("value", ""), "user") << ours.dump();
}

TEST_F(PacketsFromOthers, WithEncryptionTheTrackAndTheDataPacketsAreSealed) {
  SfuProcess sfu(kToken, {{"tone_near", 440}});
  auto keys = rtc::KeyProvider::create();
  const std::string secret = "the shared key";
  ASSERT_TRUE(keys->set_shared_key(0, std::vector<std::uint8_t>(secret.begin(), secret.end())));
  RoomOptions o = options();
  o.encryption = E2eeOptions{kEncryptionGcm, keys};
  connect_and_open(sfu, o);

  auto source = rtc::AudioSource::create(48000, 1);
  auto track = LocalTrack::create_audio_track(source);
  ASSERT_TRUE(track);
  TrackPublishOptions publish;
  publish.source = TrackSource::Microphone;
  auto pub = run(room_->local_participant().publish_track(*track, publish));
  ASSERT_TRUE(pub) << pub.error().text();
  tl::test::ToneFeeder feeder(source, 440);
  auto add = requests(sfu, "add_track");
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(add[0]["body"].value("encryption", 0), 1);  // GCM
  EXPECT_TRUE(add[0]["body"].value("disable_red", false));
  EXPECT_EQ(pub->encryption_type(), kEncryptionGcm);

  // Our sending cryptor reports its first sealed frame.
  auto state = next<room_events::E2eeStateChanged>(20s);
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->participant);
  EXPECT_TRUE(state->participant->is_local());
  EXPECT_EQ(state->state, 1);  // Ok
  // The SFU cannot hear the tone through the seal. A clear tone is near
  // 440 Hz in every 100 ms block; what the decoder makes of sealed frames
  // lands there by chance in a block or two at most.
  auto tone = sfu.wait_event("tone", 10s);
  if (!tone.is_null()) {
    EXPECT_LT(2 * tone.value("near_blocks", 0), tone.value("blocks", 0)) << tone.dump();
  }

  // A packet goes out sealed and comes back open.
  sfu.command({{"cmd", "echo_data"}});
  auto sealed = publish_user_packet(sfu, "hello");
  EXPECT_TRUE(sealed.contains("encrypted_packet")) << sealed.dump();
  EXPECT_FALSE(sealed.contains("user")) << "sent in clear: " << sealed.dump();
  auto data = next<room_events::DataReceived>(10s);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->payload->begin(), data->payload->end()), "hello");
}

}  // namespace
}  // namespace tl::room::test
