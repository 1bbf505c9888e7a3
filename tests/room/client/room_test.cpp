// The room against the test SFU on loopback: join, the first events,
// rejections and retries, publishing the microphone, mute, unpublish and
// close, with Google's WebRTC on the server side.

#include "room_fixture.hpp"

#include <iterator>
#include <map>
#include <set>

#include "platform/async/run_on.hpp"
#include "platform/async/timer.hpp"
#include "platform/rtc/key_provider.hpp"

namespace tl::room::test {
namespace {

using tl::test::ToneFeeder;

Json other_participant() {
  return {{"sid", "PA_OTHER"},
          {"identity", "listener"},
          {"name", "Listener"},
          {"state", 2},
          {"tracks", Json::array({{{"sid", "TR_OTHER"}, {"type", 0}, {"name", "mic"}, {"source", 2}}})}};
}

// The agent's options for a mono microphone.
TrackPublishOptions agent_options() {
  TrackPublishOptions o;
  o.audio_encoding = AudioEncoding{48000};
  o.dtx = true;
  o.source = TrackSource::Microphone;
  return o;
}

struct Published {
  std::shared_ptr<rtc::AudioSource> source;
  LocalTrack track;
  TrackPublication publication;
};

TEST_F(RoomFixture, ConnectReportsThePresentParticipantsThenTheConnectedState) {
  SfuProcess sfu(kToken, {{"other_participants", Json::array({other_participant()})}, {"name", "Agent Name"}});
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto first = next_event();
  ASSERT_TRUE(first);
  auto* connected = std::get_if<room_events::Connected>(&*first);
  ASSERT_TRUE(connected) << event_name(*first);
  ASSERT_EQ(connected->participants_with_tracks.size(), 1u);
  const auto& [who, pubs] = connected->participants_with_tracks[0];
  EXPECT_EQ(who.identity(), "listener");
  EXPECT_EQ(who.name(), "Listener");
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].sid(), "TR_OTHER");
  EXPECT_FALSE(pubs[0].is_local());

  auto second = next_event();
  ASSERT_TRUE(second);
  auto* state = std::get_if<room_events::ConnectionStateChanged>(&*second);
  ASSERT_TRUE(state) << event_name(*second);
  EXPECT_EQ(state->state, ConnectionState::Connected);

  EXPECT_EQ(room_->name(), "test-room");
  EXPECT_EQ(room_->sid(), "RM_TEST");
  EXPECT_EQ(room_->local_participant().identity(), "agent");
  EXPECT_EQ(room_->local_participant().name(), "Agent Name");
  EXPECT_TRUE(room_->local_participant().sid().starts_with("PA_"));
  sync(sfu);
  auto joins = sfu.seen_event("connect");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["query"].value("sdk", ""), "cpp");
  EXPECT_EQ(joins[0]["query"].value("version", ""), "0.2.16");
}

TEST_F(RoomFixture, RejectedJoins) {
  const struct {
    const char* what;
    Json settings;
    std::uint32_t join_retries;
    std::size_t refusals;
    bool joins;
  } cases[] = {
      {"a refused token is not retried", {{"refuse_status", 401}}, 3, 1, false},
      {"an unavailable server gets every attempt", {{"refuse_status", 503}}, 3, 4, false},
      {"no retries: one attempt", {{"refuse_status", 503}}, 0, 1, false},
      {"the largest retry count still makes an attempt", {{"refuse_status", 401}}, UINT32_MAX, 1, false},
      {"three refusals, then a join", {{"refuse_next", 3}}, 3, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SfuProcess sfu(kToken, c.settings);
    auto o = options();
    o.join_retries = c.join_retries;
    auto r = connect(sfu, o);
    sync(sfu);
    EXPECT_EQ(sfu.seen_event("refused").size(), c.refusals);
    ASSERT_EQ(r.has_value(), c.joins) << (r ? "" : r.error().text());
    if (!r) {
      EXPECT_TRUE(r.error().is<RoomError::Engine>());
      EXPECT_TRUE(r.error().text().starts_with("engine: signal failure: ")) << r.error().text();
      continue;
    }
    EXPECT_EQ(run(r->room.close()).has_value(), true);
  }
}

// Updates that a later one supersedes fold while the join leaves them
// unread; what cannot fold (other messages, new participants every time)
// still fails the join past the bounds.
TEST_F(RoomFixture, AServerFloodingDuringTheJoinFailsTheConnectOnlyWhenFoldingCannotAbsorbIt) {
  const struct {
    const char* what;
    Json flood;
    bool joins;
  } cases[] = {
      // 2.5 times the backlog bound: without folding the join fails. More
      // only costs time (about 1 ms a message on a busy machine, where
      // 20,000 outlasted the join's limit).
      {"updates of the same participants", {{"count", 5000}, {"participants", 20}}, true},
      {"past the number of messages",
       {{"count", 2500}, {"response", {{"room_update", {{"room", {{"sid", "RM_TEST"}}}}}}}},
       false},
      {"past the bytes", {{"count", 40}, {"participants", 500}, {"metadata", 2000}, {"distinct", true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Where the join must fail, ICE never completes: the join can only end
    // by the flood or at its limit. Reading 40 MB takes a sanitized build on
    // a busy machine longer than the usual 15 s, so the limit is set far past
    // any reading time and only ends a join that never notices the flood.
    SfuProcess sfu(kToken, {{"flood_after_join", c.flood}, {"ice", c.joins}});
    auto o = options();
    o.join_retries = 0;
    o.pc_ready_timeout = 120s;
    auto r = connect(sfu, o);
    EXPECT_FALSE(sfu.wait_event("flooded").is_null());
    if (c.joins) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(run(r->room.close()).has_value(), true);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("the server sent more"), std::string::npos) << r.error().text();
  }
}

TEST_F(RoomFixture, AJoinWithoutARoomFailsAndLeaves) {
  SfuProcess sfu(kToken, {{"join_room", false}});
  auto r = connect(sfu, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "room failure: join response without a room");
  // The engine had connected: it is closed, not left behind.
  EXPECT_FALSE(wait_request(sfu, "leave").is_null());
  EXPECT_FALSE(sfu.wait_event("ws_closed").is_null());
}

TEST_F(RoomFixture, ARoomSidOutsideTheRoomFormIsKeptAsNone) {
  SfuProcess sfu(kToken, {{"room_sid", "XX_ROOM"}});
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  EXPECT_EQ(room_->sid(), std::nullopt);
  EXPECT_EQ(room_->name(), "test-room");
}

class PublishingRoom : public RoomFixture {
 protected:
  Published publish(SfuProcess& sfu, std::uint32_t channels = 1) {
    auto source = rtc::AudioSource::create(48000, channels);
    auto track = LocalTrack::create_audio_track(source);
    EXPECT_TRUE(track);
    auto pub = run(room_->local_participant().publish_track(*track, agent_options()));
    EXPECT_TRUE(pub) << pub.error().text();
    (void)sfu;
    return Published{source, *track, *pub};
  }
};

TEST_F(PublishingRoom, PublishingTheMicrophoneSendsTheRequestAndTheTone) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto p = publish(sfu);
  ToneFeeder feeder(p.source, 440);
  EXPECT_TRUE(p.publication.sid().starts_with("TR_"));
  EXPECT_EQ(p.track.sid(), p.publication.sid());
  EXPECT_TRUE(room_->local_participant().get_track_publication(p.publication.sid()));

  auto add = requests(sfu, "add_track");
  ASSERT_EQ(add.size(), 1u);
  const auto& body = add[0]["body"];
  EXPECT_EQ(body.value("name", ""), "audio");
  EXPECT_EQ(body.value("type", 0), 0);    // AUDIO
  EXPECT_EQ(body.value("source", 0), 2);  // MICROPHONE
  EXPECT_FALSE(body.value("disable_dtx", false));
  EXPECT_FALSE(body.value("disable_red", false));
  EXPECT_EQ(body.value("encryption", 0), 0);
  EXPECT_FALSE(body.value("muted", false));

  auto track = sfu.wait_event("track", 20s);
  ASSERT_FALSE(track.is_null());
  EXPECT_EQ(track.value("id", ""), body.value("cid", "-"));
  auto tone = sfu.wait_event("tone", 20s);
  ASSERT_FALSE(tone.is_null());
  EXPECT_NEAR(tone["frequency"].get<double>(), 440.0, 440.0 * 0.02);

  auto published = next<room_events::LocalTrackPublished>();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->publication.sid(), p.publication.sid());
}

TEST_F(PublishingRoom, AnUnansweredPublishTimesOutAndLeavesTheTrackFreeToPublish) {
  SfuProcess sfu(kToken, {{"add_track", "withhold"}});
  auto o = options();
  o.publish_timeout = 500ms;
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu, o));
  auto source = rtc::AudioSource::create(48000, 1);
  auto track = LocalTrack::create_audio_track(source);
  ASSERT_TRUE(track);
  auto first = run(room_->local_participant().publish_track(*track, agent_options()));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(),
            "engine: internal error: track publication timed out, no response received from the server");
  EXPECT_FALSE(track->transceiver());
  EXPECT_TRUE(room_->local_participant().track_publications().empty());

  sfu.set({{"add_track", "answer"}});
  auto second = run(room_->local_participant().publish_track(*track, agent_options()));
  ASSERT_TRUE(second) << second.error().text();
  auto add = requests(sfu, "add_track");
  ASSERT_EQ(add.size(), 2u);
  EXPECT_EQ(add[0]["body"]["cid"], add[1]["body"]["cid"]);
}

TEST_F(PublishingRoom, TwoPublishesOfOneTrackInFlightRefuseTheSecond) {
  SfuProcess sfu(kToken, {{"add_track", "withhold"}});
  auto o = options();
  o.publish_timeout = 1500ms;
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu, o));
  auto track = LocalTrack::create_audio_track(rtc::AudioSource::create(48000, 1));
  ASSERT_TRUE(track);
  auto both = run([](LocalParticipant lp, LocalTrack t) -> asio::awaitable<std::pair<std::string, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto first = async::spawn(ex, lp.publish_track(t, agent_options()));
    co_await async::sleep(200ms);
    TrackPublishOptions o = agent_options();
    auto publishing = lp.publish_track(t, std::move(o));
    auto second = co_await std::move(publishing);
    auto one = co_await first.join();
    co_return std::pair{one && !one->has_value() ? one->error().text() : "", second ? "" : second.error().text()};
  }(room_->local_participant(), *track));
  // Whichever registered first waits for its answer; the other is refused.
  std::set<std::string> outcomes = {both.first, both.second};
  EXPECT_EQ(outcomes,
            (std::set<std::string>{
                "engine: internal error: track already published",
                "engine: internal error: track publication timed out, no response received from the server"}));
}

TEST_F(PublishingRoom, MuteReachesTheServerAndTheSubscriber) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto p = publish(sfu);
  p.track.set_muted(true);
  auto mute = wait_request(sfu, "mute");
  ASSERT_FALSE(mute.is_null());
  EXPECT_EQ(mute["body"].value("sid", ""), p.publication.sid());
  EXPECT_TRUE(mute["body"].value("muted", false));
  auto muted = next<room_events::TrackMuted>();
  ASSERT_TRUE(muted);
  EXPECT_EQ(muted->publication.sid(), p.publication.sid());
  EXPECT_TRUE(p.publication.is_muted());
  EXPECT_FALSE(p.track.rtc_audio()->enabled());

  // A quick mute and unmute: the server ends unmuted.
  auto mark = sfu.mark();
  p.track.set_muted(false);
  p.track.set_muted(true);
  p.track.set_muted(false);
  ASSERT_TRUE(next<room_events::TrackUnmuted>());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (requests(sfu, "mute", mark).size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  auto sent = requests(sfu, "mute", mark);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent.back()["body"].value("muted", false));
  EXPECT_TRUE(p.track.rtc_audio()->enabled());
}

TEST_F(PublishingRoom, ATrackPublishedMutedStaysSilent) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto source = rtc::AudioSource::create(48000, 1);
  auto track = LocalTrack::create_audio_track(source);
  ASSERT_TRUE(track);
  track->set_muted(true);
  auto pub = run(room_->local_participant().publish_track(*track, agent_options()));
  ASSERT_TRUE(pub) << pub.error().text();
  EXPECT_TRUE(requests(sfu, "add_track")[0]["body"].value("muted", false));
  EXPECT_FALSE(track->rtc_audio()->enabled());
}

// RTP packets the SFU has received on the publisher connection so far, by
// media section.
std::map<std::string, std::uint64_t> packets_by_mid(SfuProcess& sfu) {
  auto mark = sfu.mark();
  sfu.command({{"cmd", "stats"}});
  auto s = sfu.wait_event("stats", 10s, mark);
  std::map<std::string, std::uint64_t> out;
  for (const auto& t : s["tracks"]) out[t.value("mid", "")] += t.value("packets", 0ull);
  return out;
}
std::uint64_t packets(SfuProcess& sfu) {
  std::uint64_t n = 0;
  for (const auto& [mid, count] : packets_by_mid(sfu)) n += count;
  return n;
}
// The packet counts once section `live` has received 50 packets more than in
// `before` (or after 20 s). All sections share one bundled transport, which
// the SFU reads in order: by then any packet sent on another section since
// `before` was taken has been counted.
std::map<std::string, std::uint64_t> once_50_more_on(SfuProcess& sfu, const std::string& live,
                                                     const std::map<std::string, std::uint64_t>& before) {
  const std::uint64_t from = before.contains(live) ? before.at(live) : 0;
  auto after = packets_by_mid(sfu);
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       after[live] < from + 50 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    after = packets_by_mid(sfu);
  }
  EXPECT_GE(after[live], from + 50) << "the live section stalled";
  return after;
}

TEST_F(PublishingRoom, UnpublishMakesTheAudioSectionInactiveAndStopsRtpAndPublishingAgainWorks) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto p = publish(sfu);
  ToneFeeder feeder(p.source, 440);
  ASSERT_FALSE(sfu.wait_event("tone", 20s).is_null());

  const auto first_sections = packets_by_mid(sfu);
  ASSERT_EQ(first_sections.size(), 1u);
  const std::string first_mid = first_sections.begin()->first;
  EXPECT_GT(first_sections.begin()->second, 0u);
  auto mark = sfu.mark();
  auto removed = run(room_->local_participant().unpublish_track(p.publication.sid()));
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(p.track.transceiver());
  EXPECT_FALSE(removed->track());
  auto offer = wait_request(sfu, "offer", mark, 15s);
  ASSERT_FALSE(offer.is_null());
  const std::string sdp = offer["body"].value("sdp", "");
  auto audio = sdp.find("m=audio");
  ASSERT_NE(audio, std::string::npos) << sdp;
  auto section = sdp.substr(audio, sdp.find("m=", audio + 1) - audio);
  EXPECT_NE(section.find("a=inactive"), std::string::npos) << section;
  ASSERT_TRUE(next<room_events::LocalTrackUnpublished>());

  auto again = run(room_->local_participant().unpublish_track(p.publication.sid()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "room failure: track not found");

  // The same track published again in the same room.
  auto source2 = rtc::AudioSource::create(48000, 1);
  auto track2 = LocalTrack::create_audio_track(source2);
  ASSERT_TRUE(track2);
  auto tone_mark = sfu.mark();
  auto pub2 = run(room_->local_participant().publish_track(*track2, agent_options()));
  ASSERT_TRUE(pub2) << pub2.error().text();
  ToneFeeder feeder2(source2, 660);
  auto tone = sfu.wait_for(
      [](const Json& e) { return e.value("event", "") == "tone" && e.value("frequency", 0.0) > 600; }, 20s, tone_mark);
  ASSERT_FALSE(tone.is_null());
  EXPECT_NEAR(tone["frequency"].get<double>(), 660.0, 660.0 * 0.02);

  // The unpublished section sends nothing more.
  auto before = packets_by_mid(sfu);
  ASSERT_EQ(before.size(), 2u) << "the second track has a section of its own";
  const std::string second_mid =
      before.begin()->first == first_mid ? std::next(before.begin())->first : before.begin()->first;
  auto after = once_50_more_on(sfu, second_mid, before);
  EXPECT_EQ(after[first_mid], before[first_mid]) << "RTP still arrives after the unpublish";
}

// Publishes of one track started 100 us apart on the room's runtime, from
// before the first is answered until after it is done: the first is
// published, every other one is refused before the server hears of it, so
// the track has one sender, and its unpublish silences the track.
TEST_F(PublishingRoom, PublishesOfOneTrackStartedTogetherMakeOneSenderThatTheUnpublishStops) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto source = rtc::AudioSource::create(48000, 1);
  auto track = LocalTrack::create_audio_track(source);
  ASSERT_TRUE(track);
  ToneFeeder feeder(source, 440);
  struct Outcomes {
    std::vector<TrackPublication> published;
    std::set<std::string> refusals;
    std::size_t started = 0;
  };
  auto outcomes = run([](LocalParticipant lp, LocalTrack t) -> asio::awaitable<Outcomes> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<RoomResult<TrackPublication>>> started;
    for (int after_first = 0; after_first < 5 && started.size() < 2000;) {
      started.push_back(async::spawn(ex, lp.publish_track(t, agent_options())));
      if (started.front().is_finished()) ++after_first;
      co_await async::sleep(std::chrono::microseconds(100));
    }
    Outcomes out;
    out.started = started.size();
    for (auto& s : started) {
      auto r = co_await s.join();
      if (!r)
        out.refusals.insert("task ended: " + r.error().what);
      else if (*r)
        out.published.push_back(**r);
      else
        out.refusals.insert(r->error().text());
    }
    co_return out;
  }(room_->local_participant(), *track));
  EXPECT_EQ(outcomes.published.size(), 1u) << "of " << outcomes.started << " publishes";
  std::set<std::string> refusals = {"engine: internal error: track already published",
                                    "this track or a track of the same source is already published"};
  for (const auto& refusal : outcomes.refusals) EXPECT_TRUE(refusals.contains(refusal)) << refusal;
  EXPECT_EQ(requests(sfu, "add_track").size(), outcomes.published.size());
  ASSERT_FALSE(sfu.wait_event("tone", 20s).is_null());

  for (const auto& pub : outcomes.published) {
    auto removed = run(room_->local_participant().unpublish_track(pub.sid()));
    EXPECT_TRUE(removed) << removed.error().text();
  }
  ASSERT_FALSE(track->transceiver());

  // Every section of the track sends nothing more, while a new one sends.
  const auto sections = packets_by_mid(sfu);
  auto marker_source = rtc::AudioSource::create(48000, 1);
  auto marker = LocalTrack::create_audio_track(marker_source);
  ASSERT_TRUE(marker);
  auto marker_pub = run(room_->local_participant().publish_track(*marker, agent_options()));
  ASSERT_TRUE(marker_pub) << marker_pub.error().text();
  ToneFeeder marker_feeder(marker_source, 660);
  std::string marker_mid;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       marker_mid.empty() && std::chrono::steady_clock::now() < deadline;) {
    for (const auto& [mid, count] : packets_by_mid(sfu))
      if (!sections.contains(mid) && count > 0) marker_mid = mid;
    if (marker_mid.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(marker_mid.empty()) << "the new track never sent";
  auto before = packets_by_mid(sfu);
  auto after = once_50_more_on(sfu, marker_mid, before);
  for (const auto& [mid, count] : before)
    if (mid != marker_mid) EXPECT_EQ(after[mid], count) << "RTP still arrives on " << mid << " after the unpublish";
}

TEST_F(PublishingRoom, APublishedTrackIsRefusedAndItsUnpublishWithoutASenderFails) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto p = publish(sfu);
  auto again = run(room_->local_participant().publish_track(p.track, agent_options()));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<RoomError::TrackAlreadyPublished>()) << again.error().text();
  EXPECT_EQ(requests(sfu, "add_track").size(), 1u);

  // A published track without its sender (which publishing never leaves) has
  // nothing an unpublish could stop: that is an error, not a success.
  const auto sender = p.track.transceiver();
  ASSERT_TRUE(sender);
  p.track.set_transceiver(nullptr);
  auto removed = run(room_->local_participant().unpublish_track(p.publication.sid()));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "engine: internal error: the track has no sender to remove");
  EXPECT_TRUE(room_->local_participant().get_track_publication(p.publication.sid()));
  p.track.set_transceiver(sender);
  auto retried = run(room_->local_participant().unpublish_track(p.publication.sid()));
  EXPECT_TRUE(retried) << retried.error().text();
}

// A mute made on another thread than the room's is applied, on the room's
// owner, by the time the call returns.
TEST_F(PublishingRoom, AMuteFromAnotherThreadIsAppliedWhenTheCallReturns) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto p = publish(sfu);
  for (int i = 0; i < 40; ++i) {
    const bool muted = i % 2 == 0;
    p.track.set_muted(muted);
    ASSERT_EQ(p.track.is_muted(), muted) << "change " << i;
    ASSERT_EQ(p.publication.is_muted(), muted) << "change " << i;
    ASSERT_EQ(p.track.rtc_audio()->enabled(), !muted) << "change " << i;
  }
  // With the room closed (and the track unpublished) the call applies it
  // itself.
  ASSERT_TRUE(run(room_->close()));
  p.track.set_muted(true);
  EXPECT_TRUE(p.track.is_muted());
}

TEST_F(PublishingRoom, AnEncryptedTrackTheServerAnswersAsClearIsNotSent) {
  const struct {
    const char* what;
    bool data_packets_too;  // `encryption` rather than `e2ee`
  } cases[] = {{"encryption", true}, {"e2ee", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SfuProcess sfu(kToken, {{"strip_encryption", true}});
    auto keys = rtc::KeyProvider::create();
    ASSERT_TRUE(keys->set_shared_key(0, std::vector<std::uint8_t>(32, 7)));
    RoomOptions o = options();
    (c.data_packets_too ? o.encryption : o.e2ee) = E2eeOptions{kEncryptionGcm, keys};
    auto connected = connect(sfu, o);
    ASSERT_TRUE(connected) << connected.error().text();
    auto track = LocalTrack::create_audio_track(rtc::AudioSource::create(48000, 1));
    ASSERT_TRUE(track);
    auto pub = run(connected->room.local_participant().publish_track(*track, agent_options()));
    ASSERT_FALSE(pub);
    EXPECT_EQ(pub.error().text(), "room failure: the server published the track without encryption");
    EXPECT_EQ(requests(sfu, "add_track").at(0)["body"].value("encryption", 0), 1);  // we asked for GCM
    // No sender was made: the publisher has no section to carry the audio.
    EXPECT_FALSE(track->transceiver());
    EXPECT_TRUE(connected->room.local_participant().track_publications().empty());
    EXPECT_EQ(packets(sfu), 0u);
    EXPECT_TRUE(run(connected->room.close()));
  }
}

TEST_F(PublishingRoom, CloseUnpublishesLeavesAndEndsTheChannel) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto p = publish(sfu);
  auto closed = run(room_->close());
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_FALSE(wait_request(sfu, "leave").is_null());
  EXPECT_FALSE(sfu.wait_event("ws_closed").is_null());
  EXPECT_TRUE(wait_channel_end());
  EXPECT_TRUE(room_->local_participant().track_publications().empty());
  EXPECT_FALSE(p.track.transceiver());
  auto second = run(room_->close());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "already closed");
  room_.reset();
}

TEST_F(RoomFixture, RemovingASenderOfAnotherConnectionOnlyDropsItsPendingPublication) {
  // What a publisher that a restart replaced looks like to the engine.
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto factory = engine::LkRuntime::instance()->pc_factory();
  ASSERT_TRUE(factory);
  auto other = (*factory)->create_peer_connection(options().rtc_config);
  ASSERT_TRUE(other);
  auto track = LocalTrack::create_audio_track(rtc::AudioSource::create(48000, 1));
  ASSERT_TRUE(track);
  rtc::RtpTransceiverInit init;
  init.direction = rtc::RtpTransceiverDirection::SendOnly;
  auto transceiver = (*other)->add_transceiver(track->rtc_audio(), init);
  ASSERT_TRUE(transceiver);

  const auto& engine = room_->session()->rtc_engine();
  // On the engine's strand, where the unpublish step removes a sender.
  run(async::call_on(engine->strand(), [&] {
    auto session = engine->current_session();
    auto [slot, answer] = engine::RtcSession::TrackInfoSlot::create();
    ASSERT_TRUE(session->try_add_pending_track(track->rtc_id(), slot));
    EXPECT_TRUE(engine->remove_track(*transceiver));
    EXPECT_EQ((*transceiver)->direction(), rtc::RtpTransceiverDirection::SendOnly);
    auto [again, _] = engine::RtcSession::TrackInfoSlot::create();
    EXPECT_TRUE(session->try_add_pending_track(track->rtc_id(), again));
  }));
  (*other)->close();
}

// Our data track "telemetry", under handle 1, through the room.
void publish_telemetry(signal::LocalDataTrackManager& local) {
  signal::PublishRequest publish;
  publish.handle = 1;
  publish.name = "telemetry";
  ASSERT_TRUE(local.publish(publish));
}
// The server accepts it as `sid`; true once the manager holds it (the answer
// reaches the manager through the room's engine events).
bool accept_telemetry(SfuProcess& sfu, const signal::LocalDataTrackManager& local, const std::string& sid) {
  Json info{{"pub_handle", 1}, {"sid", sid}, {"name", "telemetry"}};
  sfu.command({{"cmd", "send"}, {"response", {{"publish_data_track_response", {{"info", info}}}}}});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!local.publication(1) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  return local.publication(1).has_value();
}

TEST_F(RoomFixture, TheRoomCarriesTheDataTrackManagersRequestsAndAnswersAndStopsThemAtItsClose) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  const auto& local = room_->session()->local_data_tracks();
  ASSERT_NO_FATAL_FAILURE(publish_telemetry(*local));
  auto request = wait_request(sfu, "publish_data_track_request");
  ASSERT_FALSE(request.is_null());
  EXPECT_EQ(request["body"].value("name", ""), "telemetry");
  ASSERT_TRUE(accept_telemetry(sfu, *local, "DTR_9"));

  ASSERT_TRUE(run(room_->close()));
  EXPECT_FALSE(local->send_input(signal::StopInput{}));
  EXPECT_FALSE(room_->session()->remote_data_tracks()->send_input(signal::StopInput{}));
  room_.reset();
}

// The server of a new session knows none of the old one's data tracks: after
// a full restart ours are asked for again, and carry frames once answered.
TEST_F(RoomFixture, AfterAFullRestartOurDataTracksAreAnnouncedAgain) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  const auto& local = room_->session()->local_data_tracks();
  ASSERT_NO_FATAL_FAILURE(publish_telemetry(*local));
  ASSERT_FALSE(wait_request(sfu, "publish_data_track_request").is_null());
  ASSERT_TRUE(accept_telemetry(sfu, *local, "DTR_1"));

  const auto mark = sfu.mark();
  sfu.command({{"cmd", "leave"}, {"reason", 0}, {"action", 2}});  // RECONNECT: a new session
  auto again = wait_request(sfu, "publish_data_track_request", mark, 30s);
  ASSERT_FALSE(again.is_null()) << "the data track was not announced to the new session";
  sync(sfu);
  EXPECT_FALSE(sfu.seen_event("joined", mark).empty()) << "the request went to a new session";
  EXPECT_EQ(again["body"].value("pub_handle", 0), 1);
  EXPECT_EQ(again["body"].value("name", ""), "telemetry");
  EXPECT_FALSE(local->publication(1)) << "frames before the new session accepted the track";
  ASSERT_TRUE(accept_telemetry(sfu, *local, "DTR_2"));
  EXPECT_EQ(local->publication(1)->sid(), "DTR_2");
  EXPECT_TRUE(next<room_events::Reconnected>(30s));
}

TEST_F(RoomFixture, RemoteParticipantsStillPresentAtTheCloseAreFreed) {
  Json others = Json::array();
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    others.push_back({{"sid", "PA_R" + n},
                      {"identity", "listener-" + n},
                      {"state", 2},
                      {"tracks", Json::array({{{"sid", "TR_A" + n}, {"type", 0}, {"name", "mic"}, {"source", 2}},
                                              {{"sid", "TR_B" + n}, {"type", 0}, {"name", "aux"}, {"source", 0}}})}});
  }
  SfuProcess sfu(kToken, {{"other_participants", others}});
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  std::vector<std::weak_ptr<ParticipantInner>> records;
  for (const auto& [identity, participant] : room_->remote_participants()) records.push_back(participant.inner());
  ASSERT_EQ(records.size(), 200u);

  ASSERT_TRUE(run(room_->close()));
  // The events that named them go with the channel, and the room with its
  // handle: nothing else may hold a participant.
  EXPECT_TRUE(wait_channel_end());
  events_.reset();
  room_.reset();
  std::size_t alive = 0;
  for (const auto& r : records) alive += !r.expired();
  EXPECT_EQ(alive, 0u);
}

TEST_F(RoomFixture, AServerLeaveClosesTheRoom) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  sfu.command({{"cmd", "leave"}, {"reason", 5}, {"action", 0}});  // ROOM_DELETED
  // The channel ends once the room close task has run; before that the
  // subscriber may or may not read Disconnected.
  EXPECT_TRUE(wait_channel_end());
  EXPECT_FALSE(sfu.wait_event("ws_closed").is_null());
  auto second = run(room_->close());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "already closed");
  EXPECT_EQ(room_->connection_state(), ConnectionState::Disconnected);
  room_.reset();
}

TEST_F(RoomFixture, AnAbandonedCloseStillLeaves) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto r = run([](Room room) -> asio::awaitable<bool> {
    auto closing = room.close();
    auto limited = async::with_timeout(1ms, std::move(closing));
    auto done = co_await std::move(limited);
    co_return done.has_value();
  }(*room_));
  (void)r;
  EXPECT_FALSE(wait_request(sfu, "leave").is_null());
  EXPECT_FALSE(sfu.wait_event("ws_closed").is_null());
  EXPECT_TRUE(wait_channel_end());
  room_.reset();
}

TEST_F(RoomFixture, AnAbandonedConnectStillLeaves) {
  // ICE never completes, so the connect is still waiting for its peer
  // connections, after the join, when the caller gives up.
  SfuProcess sfu(kToken, {{"ice", false}});
  auto gave_up = run([](std::string url) -> asio::awaitable<bool> {
    std::string token = kToken;
    auto connecting = Room::connect(std::move(url), std::move(token), options());
    auto limited = async::with_timeout(3s, std::move(connecting));
    auto r = co_await std::move(limited);
    co_return !r.has_value();
  }(sfu.url()));
  EXPECT_TRUE(gave_up);
  EXPECT_FALSE(sfu.wait_event("joined").is_null());
  EXPECT_FALSE(wait_request(sfu, "leave").is_null());
  EXPECT_FALSE(sfu.wait_event("ws_closed").is_null());
}

TEST_F(RoomFixture, AVideoPublishFailsBeforeTheServerHearsOfIt) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_room(sfu));
  auto video = LocalTrack::create_video_track("camera", 1280, 720);
  TrackPublishOptions o;
  o.source = TrackSource::Camera;
  auto r = run(room_->local_participant().publish_track(video, o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "room failure: video tracks cannot be published: this build has no video sender");
  EXPECT_TRUE(requests(sfu, "add_track").empty());
}

}  // namespace
}  // namespace tl::room::test
