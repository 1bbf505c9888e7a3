// A subscribed media track joining its publication, against a recording
// participant whose publications appear when a case says.

#include <gtest/gtest.h>

#include "room/client/track_attach.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace {

using namespace tl::room;
using namespace std::chrono_literals;

struct RecordingParticipant {
  using Publication = std::string;
  using Track = std::string;
  int publish_at_look = 0;  // 0: never
  bool muted = false;
  mutable int looks = 0;
  std::vector<std::string> steps;

  std::optional<Publication> find_publication(const std::string& sid) const {
    ++looks;
    if (publish_at_look == 0 || looks < publish_at_look) return std::nullopt;
    return sid;
  }
  bool publication_muted(const Publication&) const { return muted; }
  Track make_track(const Publication& p, std::shared_ptr<tl::rtc::RemoteTrack> t,
                   std::shared_ptr<tl::rtc::RtpTransceiver>) {
    steps.push_back("track " + p + (t->enabled() ? " enabled" : " disabled"));
    return "track-of-" + p;
  }
  void set_track(const Publication& p, const Track& t) { steps.push_back("set " + p + " " + t); }
  void subscription_failed(const std::string& sid) { steps.push_back("failed " + sid); }
};

TEST(TrackAttach, ATrackWaitsForItsPublicationAndStaysDisabledWhileMuted) {
  const struct {
    const char* what;
    int publish_at_look;
    bool muted;
    std::vector<std::string> steps;
    bool enabled_after;
  } cases[] = {
      {"published already", 1, false, {"track TR_1 enabled", "set TR_1 track-of-TR_1"}, true},
      {"published while waiting", 3, false, {"track TR_1 enabled", "set TR_1 track-of-TR_1"}, true},
      {"muted publication", 1, true, {"track TR_1 enabled", "set TR_1 track-of-TR_1"}, false},
      {"never published", 0, false, {"failed TR_1"}, true},
  };
  auto& log = tl::test::LogCapture::installed();
  for (const auto& c : cases) {
    const auto mark = log.mark();
    RecordingParticipant p;
    p.publish_at_look = c.publish_at_look;
    p.muted = c.muted;
    auto track = std::make_shared<tl::rtc::RemoteTrack>("webrtc-id", tl::rtc::MediaKind::Audio);
    tl::test::run_async(
        [](RecordingParticipant& p, std::shared_ptr<tl::rtc::RemoteTrack> t) -> boost::asio::awaitable<int> {
          co_await add_subscribed_media_track(p, "TR_1", std::move(t), nullptr, PublicationWait{200ms, 10ms});
          co_return 0;
        }(p, track));
    EXPECT_EQ(p.steps, c.steps) << c.what;
    EXPECT_EQ(track->enabled(), c.enabled_after) << c.what;
    EXPECT_EQ(log.count("livekit::room::participant::remote_participant",
                        "could not find published track with sid: TrackSid(\"TR_1\")", mark),
              c.publish_at_look == 0 ? 1 : 0)
        << c.what;
  }
}

}  // namespace
