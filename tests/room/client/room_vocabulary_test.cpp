// The room's pure pieces: errors, the dispatcher, participants and their
// publications, tracks, the room description and the capability numbers.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "room/client/participant.hpp"
#include "room/client/room.hpp"
#include "room/client/room_error.hpp"
#include "room/client/room_events.hpp"
#include "support/run_async.hpp"

namespace tl::room {
namespace {

// Runs `write` on the session's owner, where its state is written, and
// returns what it gave.
template <class F>
auto on_owner(boost::asio::io_context& io, const RoomSession& s, F write) {
  std::optional<decltype(write())> out;
  boost::asio::post(s.strand(), [&] { out.emplace(write()); });
  io.restart();
  io.run();
  return *out;
}

livekit::ParticipantInfo participant_info(std::string sid, std::string identity) {
  livekit::ParticipantInfo p;
  p.set_sid(std::move(sid));
  p.set_identity(std::move(identity));
  return p;
}

livekit::TrackInfo track_info(std::string sid, livekit::TrackType type = livekit::AUDIO) {
  livekit::TrackInfo t;
  t.set_sid(std::move(sid));
  t.set_type(type);
  t.set_name("audio");
  return t;
}

std::vector<std::string> drain(async::Queue<RoomEvent>::Receiver& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_recv()) out.emplace_back(event_name(*e));
  return out;
}

TEST(RoomError, Texts) {
  const struct {
    RoomError error;
    std::string text;
  } cases[] = {
      {RoomError(engine::EngineError::connection("engine is closed")), "engine: connection error: engine is closed"},
      {RoomError::internal("track not found"), "room failure: track not found"},
      {RoomError(RoomError::Rtc{Failure("no sender")}), "rtc: no sender"},
      {RoomError(RoomError::TrackAlreadyPublished{}), "this track or a track of the same source is already published"},
      {RoomError::already_closed(), "already closed"},
      {RoomError(RoomError::Request{RequestReason::NotAllowed, "no"}), "request error: NotAllowed - no"},
      {RoomError(RoomError::Request{RequestReason::InvalidRequest, "bad"}), "request error: InvalidRequest - bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(Dispatcher, EverySubscriberGetsEveryEventUntilItLeavesOrTheClear) {
  Dispatcher d;
  auto a = d.register_subscriber();
  std::optional<async::Queue<RoomEvent>::Receiver> b = d.register_subscriber();
  auto c = d.register_subscriber();
  d.dispatch(room_events::Reconnecting{});
  d.dispatch(room_events::TokenRefreshed{"t"});
  b.reset();
  d.dispatch(room_events::Reconnected{});
  EXPECT_EQ(d.subscribers(), 2u);
  d.clear();
  d.dispatch(room_events::Reconnecting{});
  const std::vector<std::string> expected = {"Reconnecting", "TokenRefreshed", "Reconnected"};
  EXPECT_EQ(drain(a), expected);
  EXPECT_EQ(drain(c), expected);
  // After what was queued, the end of the channel.
  EXPECT_EQ(a.try_recv().error(), async::RecvError::closed);
}

TEST(ConnectionState, OnlyAChangeIsReported) {
  boost::asio::io_context io;
  RoomSession s(io.get_executor(), {}, nullptr,
                LocalParticipant(ParticipantInner::create(nullptr, participant_info("PA_1", "me"))), {},
                std::make_shared<E2eeManager>(std::nullopt));
  auto rx = on_owner(io, s, [&] { return s.dispatcher()->register_subscriber(); });
  auto update = [&](ConnectionState state) {
    return on_owner(io, s, [&] { return s.update_connection_state(state); });
  };
  EXPECT_TRUE(update(ConnectionState::Connected));
  EXPECT_FALSE(update(ConnectionState::Connected));
  EXPECT_TRUE(update(ConnectionState::Disconnected));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"ConnectionStateChanged", "ConnectionStateChanged"}));
}

// Records what the participant's slots were called with.
struct SlotLog {
  std::vector<std::string> calls;
  void wire(const Participant& p) {
    auto& ev = p.events();
    ev.name_changed.set([this](const Participant&, const std::string& o, const std::string& n) {
      calls.push_back("name " + o + ">" + n);
    });
    ev.metadata_changed.set([this](const Participant&, const std::string& o, const std::string& n) {
      calls.push_back("metadata " + o + ">" + n);
    });
    ev.attributes_changed.set([this](const Participant&, const std::map<std::string, std::string>& m) {
      std::string s = "attributes";
      for (const auto& [k, v] : m) s += " " + k + "=" + v;
      calls.push_back(s);
    });
    ev.permission_changed.set([this](const Participant&, const std::optional<ParticipantPermission>& p) {
      calls.push_back(p ? "permission" : "permission none");
    });
    ev.encryption_status_changed.set(
        [this](const Participant&, bool e) { calls.push_back(e ? "encrypted" : "plain"); });
  }
};

TEST(Participant, UpdatesReportWhatChanged) {
  auto base = participant_info("PA_1", "remote");
  Participant p(ParticipantInner::create(nullptr, base), nullptr);
  SlotLog log;
  log.wire(p);

  auto step = [&](auto change) {
    auto info = base;
    change(info);
    log.calls.clear();
    EXPECT_TRUE(p.update_info(info));
    base = info;
    return log.calls;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(step([](auto&) {}), V{});
  EXPECT_EQ(step([](auto& i) {
              i.set_name("n");
              i.set_metadata("m");
            }),
            (V{"name >n", "metadata >m"}));
  EXPECT_EQ(step([](auto& i) {
              (*i.mutable_attributes())["a"] = "1";
              (*i.mutable_attributes())["b"] = "2";
            }),
            (V{"attributes a=1 b=2"}));
  EXPECT_EQ(step([](auto& i) {
              (*i.mutable_attributes())["b"] = "3";
              (*i.mutable_attributes())["c"] = "4";
            }),
            (V{"attributes b=3 c=4"}));
  EXPECT_EQ(step([](auto& i) {
              i.mutable_attributes()->erase("b");
              i.mutable_attributes()->erase("c");
            }),
            (V{"attributes b= c="}));
  EXPECT_EQ(step([](auto& i) { i.mutable_permission()->set_can_publish(true); }), (V{"permission"}));
  EXPECT_EQ(step([](auto& i) { i.mutable_permission()->add_can_publish_sources(livekit::MICROPHONE); }),
            (V{"permission"}));
  EXPECT_EQ(step([](auto& i) {
              i.set_kind(livekit::ParticipantInfo::CONNECTOR);
              i.set_state(livekit::ParticipantInfo::ACTIVE);
            }),
            V{});
  EXPECT_EQ(p.info().kind, ParticipantKind::Connector);
  EXPECT_EQ(p.state(), ParticipantState::Active);
}

// Every change is reported once the whole record is written and its lock
// released: a handler reads the participant it is told about.
TEST(Participant, HandlersReadTheRecordAsUpdated) {
  Participant p(ParticipantInner::create(nullptr, participant_info("PA_1", "remote")), nullptr);
  std::vector<std::string> seen;
  auto look = [&seen](const Participant& who) {
    auto info = who.info();
    seen.push_back(who.name() + "/" + info.metadata + "/" + info.attributes["a"] + "/" +
                   (info.permission && info.permission->can_publish ? "publish" : "-"));
  };
  auto& ev = p.events();
  ev.name_changed.set([&](const Participant& who, const std::string&, const std::string&) { look(who); });
  ev.metadata_changed.set([&](const Participant& who, const std::string&, const std::string&) { look(who); });
  ev.attributes_changed.set([&](const Participant& who, const std::map<std::string, std::string>&) { look(who); });
  ev.permission_changed.set([&](const Participant& who, const std::optional<ParticipantPermission>&) { look(who); });
  auto info = participant_info("PA_1", "remote");
  info.set_name("n");
  info.set_metadata("m");
  (*info.mutable_attributes())["a"] = "1";
  info.mutable_permission()->set_can_publish(true);
  ASSERT_TRUE(p.update_info(info));
  EXPECT_EQ(seen, std::vector<std::string>(4, "n/m/1/publish"));
}

TEST(Participant, AnInfoWithoutAParticipantSidChangesNothing) {
  Participant p(ParticipantInner::create(nullptr, participant_info("PA_1", "remote")), nullptr);
  SlotLog log;
  log.wire(p);
  auto bad = participant_info("XX_1", "other");
  bad.set_name("n");
  EXPECT_FALSE(p.update_info(bad));
  EXPECT_EQ(p.sid(), "PA_1");
  EXPECT_EQ(p.identity(), "remote");
  EXPECT_TRUE(log.calls.empty());
}

TEST(Participant, MappedNumbers) {
  const struct {
    int value;
    ParticipantKind kind;
  } kinds[] = {{0, ParticipantKind::Standard},  {4, ParticipantKind::Agent},  {5, ParticipantKind::Standard},
               {7, ParticipantKind::Connector}, {8, ParticipantKind::Bridge}, {9, ParticipantKind::Standard},
               {-1, ParticipantKind::Standard}};
  for (auto c : kinds) EXPECT_EQ(participant_kind_from(c.value), c.kind) << c.value;
  EXPECT_EQ(participant_state_from(9), ParticipantState::Joining);
  EXPECT_EQ(participant_state_from(3), ParticipantState::Disconnected);
  for (int v : {0, 1, 2}) EXPECT_EQ(static_cast<int>(*client_capability_from_i32(v)), v);
  for (int v : {3, -1}) EXPECT_EQ(client_capability_from_i32(v).error().message(), "unknown client capability");
}

TEST(Participant, EncryptionStatusFollowsPublicationsAndReceivedData) {
  Participant p(ParticipantInner::create(nullptr, participant_info("PA_1", "remote")), nullptr);
  SlotLog log;
  log.wire(p);
  auto encrypted = track_info("TR_a");
  encrypted.set_encryption(livekit::Encryption::GCM);
  auto plain = track_info("TR_b");
  auto other = track_info("TR_c");
  other.set_encryption(livekit::Encryption::GCM);
  p.add_publication(*TrackPublication::create(encrypted, false));
  p.add_publication(*TrackPublication::create(plain, false));
  EXPECT_FALSE(p.is_encrypted());
  ASSERT_TRUE(p.remove_publication("TR_b"));
  p.add_publication(*TrackPublication::create(other, false));
  EXPECT_TRUE(p.is_encrypted());
  p.set_data_encryption_status(true);
  p.set_data_encryption_status(false);
  p.set_data_encryption_status(true);
  EXPECT_FALSE(p.is_encrypted());
  EXPECT_FALSE(p.remove_publication("TR_missing"));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"encrypted", "plain", "encrypted", "plain"}));
}

TEST(TrackInfo, RefusedInfosChangeNothing) {
  auto track = LocalTrack::create_video_track("cam", 640, 480);
  const struct {
    livekit::TrackInfo info;
    std::string error;
  } cases[] = {
      {track_info("TR_1", livekit::DATA), "room failure: data tracks are not implemented yet"},
      {track_info("XX_1"), "room failure: invalid track sid: XX_1"},
      {track_info("TR"), "room failure: invalid track sid: TR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrackPublication::create(c.info, true).error().text(), c.error);
    EXPECT_EQ(track.update_info(c.info).error().text(), c.error);
    EXPECT_EQ(track.sid(), "TR_unknown");
    EXPECT_EQ(track.kind(), TrackKind::Video);
  }
}

TEST(TrackInfo, PublicationKeepsKnownFeaturesAndSeesSimulcast) {
  auto info = track_info("TR_1", livekit::VIDEO);
  for (int f : {6, 9, 0}) info.add_audio_features(static_cast<livekit::AudioTrackFeature>(f));
  for (int f : {2, 5, 0}) info.add_packet_trailer_features(static_cast<livekit::PacketTrailerFeature>(f));
  info.add_layers();
  info.add_layers();
  auto pub = TrackPublication::create(info, true);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->audio_features(), (std::vector<std::int32_t>{6, 0}));
  EXPECT_EQ(pub->packet_trailer_features(), (std::vector<std::int32_t>{2, 0}));
  EXPECT_TRUE(pub->simulcasted());
  EXPECT_EQ(pub->kind(), TrackKind::Video);
}

// One thread mutes and unmutes a track while another keeps setting it on its
// publication and clearing it again: both lock paths cross every round.
TEST(TrackPublication, MutingWhileTheTrackIsSetAndClearedNeverDeadlocks) {
  auto track = LocalTrack::create_video_track("cam", 640, 480);
  auto pub = TrackPublication::create(track_info("TR_1", livekit::VIDEO), true).value();
  pub.set_mute_handlers([](const TrackPublication&) {}, [](const TrackPublication&) {});
  constexpr int kRounds = 200000;
  // Both start together, and the muter keeps going while the setter runs.
  auto start = std::make_shared<std::latch>(2);
  auto setting = std::make_shared<std::atomic<bool>>(true);
  std::promise<void> muted, set;
  auto muted_done = muted.get_future(), set_done = set.get_future();
  std::thread muter([track, start, setting, done = std::move(muted)]() mutable {
    start->arrive_and_wait();
    for (int i = 0; i < kRounds || setting->load(); ++i) track.set_muted(i % 2 == 0);
    done.set_value();
  });
  std::thread setter([track, pub, start, setting, done = std::move(set)]() mutable {
    start->arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) pub.set_track(i % 2 == 0 ? std::optional(track) : std::nullopt);
    setting->store(false);
    done.set_value();
  });
  // Without a deadlock both finish in a blink; the limit only keeps a
  // deadlocked run from hanging the suite.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const bool finished = muted_done.wait_until(limit) == std::future_status::ready &&
                        set_done.wait_until(limit) == std::future_status::ready;
  if (!finished) {
    muter.detach();
    setter.detach();
    FAIL() << "muting and setting the track deadlocked";
  }
  muter.join();
  setter.join();
  // Left holding the track: its mute still reaches the publication.
  pub.set_track(track);
  track.set_muted(!track.is_muted());
  EXPECT_EQ(pub.is_muted(), track.is_muted());
}

// The track's mute slots reach the publication, which holds the track: the
// publication must still go with its last handle.
TEST(TrackPublication, ATrackSetOnItDoesNotKeepItAlive) {
  auto track = LocalTrack::create_video_track("cam", 640, 480);
  auto handlers_hold = std::make_shared<int>(0);
  {
    auto pub = TrackPublication::create(track_info("TR_1", livekit::VIDEO), true).value();
    pub.set_mute_handlers([handlers_hold](const TrackPublication&) {}, [](const TrackPublication&) {});
    pub.set_track(track);
  }
  EXPECT_EQ(handlers_hold.use_count(), 1);
  // With nobody left to tell, a mute only changes the track.
  track.set_muted(true);
  EXPECT_TRUE(track.is_muted());
}

TEST(PublishOptions, Defaults) {
  TrackPublishOptions o;
  EXPECT_TRUE(o.dtx && o.red && o.simulcast);
  EXPECT_FALSE(o.preconnect_buffer || o.packet_trailer_user_timestamp || o.packet_trailer_frame_id ||
               o.packet_trailer_user_data);
  EXPECT_EQ(o.video_codec, VideoCodec::VP8);
  EXPECT_EQ(o.source, TrackSource::Unknown);
  EXPECT_FALSE(o.degradation_preference);
  EXPECT_EQ(o.video_encoder_backend, 0);
  o.packet_trailer_user_data = o.packet_trailer_user_timestamp = true;
  EXPECT_EQ(packet_trailer_features(o), (std::vector<std::int32_t>{0, 2}));
}

TEST(RoomInfo, UpdatesReportChangesAndTheFirstSidStays) {
  boost::asio::io_context io;
  livekit::Room joined;
  joined.set_sid("RM_A");
  joined.set_name("r");
  RoomSession s(io.get_executor(), {}, nullptr,
                LocalParticipant(ParticipantInner::create(nullptr, participant_info("PA_1", "me"))),
                room_info_from(joined), std::make_shared<E2eeManager>(std::nullopt));
  auto rx = on_owner(io, s, [&] { return s.dispatcher()->register_subscriber(); });
  using V = std::vector<std::string>;
  auto update = [&](auto change) {
    change(joined);
    on_owner(io, s, [&] {
      s.update_info(joined);
      return true;
    });
    return drain(rx);
  };
  EXPECT_EQ(update([](auto& r) { r.set_sid(""); }), V{});
  EXPECT_EQ(s.info().sid, "RM_A");
  EXPECT_EQ(update([](auto& r) { r.set_num_participants(2); }), V{"RoomUpdated"});
  EXPECT_EQ(update([](auto& r) { r.set_metadata("m"); }), (V{"RoomMetadataChanged", "RoomUpdated"}));
  EXPECT_EQ(update([](auto& r) { r.set_sid("RM_B"); }), V{});
  EXPECT_EQ(s.info().sid, "RM_B");
  EXPECT_EQ(s.sid_promise().get(), "RM_A");
  EXPECT_EQ(update([](auto& r) { r.set_sid("XX_C"); }), V{});
  EXPECT_EQ(s.info().sid, std::nullopt);
}

TEST(RoomInfo, ASidOutsideTheRoomFormIsNone) {
  boost::asio::io_context io;
  for (const char* sid : {"XX_1", "RM", "", "rm_1"}) {
    livekit::Room r;
    r.set_sid(sid);
    EXPECT_EQ(room_info_from(r).sid, std::nullopt) << sid;
    RoomSession s(io.get_executor(), {}, nullptr,
                  LocalParticipant(ParticipantInner::create(nullptr, participant_info("PA_1", "me"))),
                  room_info_from(r), std::make_shared<E2eeManager>(std::nullopt));
    EXPECT_EQ(s.sid_promise().get(), std::nullopt);
    livekit::Room later;
    later.set_sid("RM_2");
    on_owner(io, s, [&] {
      s.update_info(later);
      return true;
    });
    EXPECT_EQ(tl::test::run_async(io, s.sid_promise().wait()), "RM_2");
  }
}

TEST(Plugins, ATokenRefreshWithoutPluginsStillReachesSubscribers) {
  boost::asio::io_context io;
  RoomSession s(io.get_executor(), {}, nullptr,
                LocalParticipant(ParticipantInner::create(nullptr, participant_info("PA_1", "me"))), {},
                std::make_shared<E2eeManager>(std::nullopt));
  auto rx = on_owner(io, s, [&] { return s.dispatcher()->register_subscriber(); });
  on_owner(io, s, [&] {
    s.notify_token("wss://x", "new-token");
    return true;
  });
  auto e = rx.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<room_events::TokenRefreshed>(*e).token, "new-token");
}

}  // namespace
}  // namespace tl::room
