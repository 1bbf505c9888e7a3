// Republishing after an engine restart, against a recording room whose
// publish succeeds or fails per track.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/async/timer.hpp"
#include "room/client/republish.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace {

using namespace tl::room;
using namespace std::chrono_literals;

struct RecordingRoom {
  struct Publication {
    std::string sid;
    std::optional<std::string> track;
    std::string options;
  };
  using Track = std::string;
  using Options = std::string;

  std::vector<std::string> steps;
  std::set<std::string> failing;  // tracks whose publish fails
  int publishing = 0;             // publishes started
  bool overlapped = false;        // a publish saw another one start before it ended

  std::optional<Track> track_of(const Publication& p) const { return p.track; }
  std::string sid_of(const Publication& p) const { return p.sid; }
  Options options_of(const Publication& p) const { return p.options; }
  std::string track_name(const Track& t) const { return t; }
  boost::asio::awaitable<void> unpublish(std::string sid) {
    steps.push_back("unpublish " + sid);
    co_return;
  }
  boost::asio::awaitable<std::expected<Publication, std::string>> publish(const Track& track, const Options& options) {
    steps.push_back("publish " + track + " " + options);
    const int mine = ++publishing;
    // Each publish waits (at most 2 s) to see the other start.
    for (int i = 0; i < 200 && publishing < 2; ++i) co_await tl::async::sleep(10ms);
    overlapped = overlapped || publishing >= 2 || mine >= 2;
    if (failing.contains(track)) co_return std::unexpected("publish refused");
    co_return Publication{"TR_new_" + track, track, options};
  }
  void republished(const Track& track, std::string old_sid, const Publication& now) {
    steps.push_back("republished " + track + " " + old_sid + " -> " + now.sid);
  }
  boost::asio::awaitable<void> send_subscription_permission() {
    steps.push_back("permissions");
    co_return;
  }
  void reconnected() { steps.push_back("reconnected"); }
};

std::vector<std::string> run(RecordingRoom& room, std::vector<RecordingRoom::Publication> pubs) {
  tl::test::run_async([](RecordingRoom& r, std::vector<RecordingRoom::Publication> p) -> boost::asio::awaitable<int> {
    co_await republish_tracks(r, std::move(p));
    co_return 0;
  }(room, std::move(pubs)));
  return room.steps;
}

TEST(Republish, EveryTrackIsPublishedAgainTogetherAndAFailureStopsOnlyItsOwn) {
  auto& log = tl::test::LogCapture::installed();
  const auto mark = log.mark();
  RecordingRoom room;
  room.failing = {"camera"};
  auto steps = run(room, {{"TR_1", "mic", "opus 48k"}, {"TR_2", "camera", "vp8"}, {"TR_3", std::nullopt, ""}});
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(steps.end() - 2, steps.end()),
            (std::vector<std::string>{"permissions", "reconnected"}));
  std::vector<std::string> work(steps.begin(), steps.end() - 2);
  std::sort(work.begin(), work.end());
  EXPECT_EQ(work, (std::vector<std::string>{"publish camera vp8", "publish mic opus 48k",
                                            "republished mic TR_1 -> TR_new_mic", "unpublish TR_1", "unpublish TR_2"}));
  // Each track's unpublish comes before its publish.
  auto at = [&](const std::string& s) { return std::find(steps.begin(), steps.end(), s) - steps.begin(); };
  EXPECT_LT(at("unpublish TR_1"), at("publish mic opus 48k"));
  EXPECT_LT(at("unpublish TR_2"), at("publish camera vp8"));
  EXPECT_TRUE(room.overlapped) << "the two publishes ran one after the other";
  EXPECT_EQ(log.count("livekit::room", "failed to republish track camera after rtc_engine restarted: publish refused",
                      mark),
            1);
}

TEST(Republish, WithNothingPublishedThePermissionsAndReconnectedStillCome) {
  RecordingRoom room;
  EXPECT_EQ(run(room, {}), (std::vector<std::string>{"permissions", "reconnected"}));
}

}  // namespace
