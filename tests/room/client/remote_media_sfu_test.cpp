// Remote participants of the test SFU as the room engine receives them, with
// the room's media-track rule and sync-state builder applied to what a real
// session holds. Loopback only, inside a network namespace when one can be
// made.

#include <mutex>

#include "room/engine/engine_fixture.hpp"
#include "platform/rtc/session_fixture.hpp"
#include "recording_room.hpp"
#include "room/client/media_track_ids.hpp"
#include "room/client/sync_state.hpp"

namespace tl::engine::test {
namespace {

using tl::test::SfuProcess;

// Sends a command and waits for the SFU to apply it; a failure names the
// SFU's error.
void apply(SfuProcess& sfu, const Json& cmd) {
  const auto from = sfu.mark();
  try {
    sfu.command(cmd);
  } catch (const std::exception&) {
    auto errors = sfu.seen_event("error", from);
    FAIL() << cmd.dump() << ": " << (errors.empty() ? std::string("not applied") : errors.back().dump());
  }
}

struct Heard {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  std::vector<std::int16_t> last(std::size_t n) {
    std::lock_guard lock(mutex);
    if (samples.size() < n) return {};
    return {samples.end() - std::ptrdiff_t(n), samples.end()};
  }
};

bool wait_for_samples(Heard& heard, std::size_t at_least, std::chrono::seconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (heard.size() < at_least && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  return heard.size() >= at_least;
}

TEST_F(EngineFixture, ARemoteParticipantsToneArrivesUnderItsParticipantAndTrackSids) {
  SfuProcess sfu(kToken);
  connect_engine(sfu, options());
  for (std::string update : {"before", "after"}) {
    SCOPED_TRACE(update);
    const auto from = sfu.mark();
    apply(sfu, {{"cmd", "remote_publish"}, {"identity", "bob-" + update}, {"update", update}, {"frequency", 330}});
    auto published = sfu.wait_event("remote_published", 1s, from);
    ASSERT_FALSE(published.is_null());
    const std::string participant_sid = published["participant_sid"], track_sid = published["track_sid"];

    auto media = next_event<events::MediaTrack>(15s);
    ASSERT_TRUE(media && media->track && media->transceiver);
    EXPECT_EQ(media->stream, participant_sid + "|" + track_sid);
    auto ids = tl::room::resolve_media_track({media->stream, media->track->id(), false, media->transceiver->mid(), {}});
    EXPECT_EQ(ids, (tl::room::MediaTrackIds{participant_sid, track_sid}));

    auto heard = std::make_shared<Heard>();
    media->track->set_audio_sink([heard](std::span<const std::int16_t> s, std::uint32_t, std::uint32_t) {
      std::lock_guard lock(heard->mutex);
      heard->samples.insert(heard->samples.end(), s.begin(), s.end());
    });
    const std::size_t half_second = 24000;
    ASSERT_TRUE(wait_for_samples(*heard, 2 * half_second, 10s));
    EXPECT_NEAR(tl::test::tone_frequency(heard->last(half_second), 48000), 330.0, 6.6);
    media->track->set_audio_sink({});
  }
}

// The SFU's updates for a remote participant that publishes, unpublishes
// and leaves, applied as the room applies them.
TEST_F(EngineFixture, ARemoteParticipantComesPublishesUnpublishesAndLeaves) {
  SfuProcess sfu(kToken);
  connect_engine(sfu, options());
  tl::test::RecordingRoom room;
  auto apply_next_update = [&] {
    auto update = next_event<events::ParticipantUpdate>(10s);
    if (!update) return std::vector<std::string>{"no update"};
    tl::room::handle_participant_update(room, update->updates);
    return room.take();
  };
  using Steps = std::vector<std::string>;

  apply(sfu, {{"cmd", "remote_publish"}, {"identity", "bob"}, {"update", "before"}});
  auto published = sfu.seen_event("remote_published");
  ASSERT_EQ(published.size(), 1u);
  const std::string bob = "bob/" + published[0]["participant_sid"].get<std::string>();
  const std::string track = published[0]["track_sid"];
  EXPECT_EQ(apply_next_update(), (Steps{"connected " + bob, "active " + bob, "update " + bob, "published " + track}));

  apply(sfu, {{"cmd", "remote_unpublish"}, {"track_sid", track}});
  EXPECT_EQ(apply_next_update(), (Steps{"update " + bob, "unpublished " + track, "updated " + bob}));

  apply(sfu, {{"cmd", "remote_leave"}, {"identity", "bob"}});
  EXPECT_EQ(apply_next_update(), (Steps{"update " + bob, "disconnected " + bob}));
}

TEST_F(EngineFixture, TheSyncStateOfALiveSessionMatchesWhatTheSfuHolds) {
  SfuProcess sfu(kToken);
  connect_engine(sfu, options());
  apply(sfu, {{"cmd", "remote_publish"}, {"identity", "bob"}});
  auto published = sfu.seen_event("remote_published");
  ASSERT_EQ(published.size(), 1u);
  const std::string track_sid = published[0]["track_sid"];
  ASSERT_TRUE(next_event<events::MediaTrack>(15s));

  auto s = session();
  ASSERT_TRUE(s && s->subscriber());
  const auto& pc = s->subscriber()->peer_connection();
  tl::room::SyncStateInputs in;
  in.has_subscriber = true;
  in.subscriber_local = pc->local_description();
  in.subscriber_remote = pc->remote_description();
  in.remote_publications = {{track_sid, false}};
  auto state = tl::room::build_sync_state(in);
  ASSERT_TRUE(state) << state.error();

  const auto from = sfu.mark();
  livekit::SignalRequest request;
  *request.mutable_sync_state() = *state;
  run(engine_->send_request(std::move(request)));
  auto report = sfu.wait_event("sync_state", 10s, from);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["answer_type"], "answer");
  EXPECT_EQ(report["offer_type"], "offer");
  EXPECT_TRUE(report["answer_matches"].get<bool>()) << report.dump();
  EXPECT_TRUE(report["offer_matches"].get<bool>()) << report.dump();
  EXPECT_EQ(report["subscription"]["track_sids"], Json::array({track_sid}));
  EXPECT_FALSE(report["subscription"].value("subscribe", false));
}

}  // namespace
}  // namespace tl::engine::test
