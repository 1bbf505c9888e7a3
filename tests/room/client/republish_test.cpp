// Republishing after an engine restart, against a recording room whose
// publish succeeds, fails or never answers per track.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/async/race.hpp"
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
    std::string options;
  };
  struct Intent {
    std::string track;
    Publication publication;
  };
  using Track = std::string;
  using Options = std::string;

  std::vector<std::string> steps;
  std::set<std::string> published;  // sids among the room's publications
  std::set<std::string> failing;    // tracks whose publish fails
  std::set<std::string> hanging;    // tracks whose publish never answers
  std::set<std::string> withdrawn;  // tracks their owner unpublishes while the publish runs
  int publishing = 0;               // publishes started
  bool overlapped = false;          // a publish saw another one start before it ended

  Track track_of(const Intent& i) const { return i.track; }
  Publication publication_of(const Intent& i) const { return i.publication; }
  std::string sid_of(const Publication& p) const { return p.sid; }
  Options options_of(const Publication& p) const { return p.options; }
  std::string track_name(const Track& t) const { return t; }
  bool is_published(const Publication& p) const { return published.contains(p.sid); }
  boost::asio::awaitable<void> unpublish(std::string sid) {
    steps.push_back("unpublish " + sid);
    co_return;
  }
  boost::asio::awaitable<std::expected<Publication, std::string>> publish(const Track& track, const Options& options) {
    steps.push_back("publish " + track + " " + options);
    if (hanging.contains(track)) co_await tl::async::sleep(24h);
    const int mine = ++publishing;
    // Each publish waits (at most 2 s) to see another start.
    for (int i = 0; i < 200 && publishing < 2; ++i) co_await tl::async::sleep(10ms);
    overlapped = overlapped || publishing >= 2 || mine >= 2;
    if (failing.contains(track)) co_return std::unexpected("publish refused");
    co_return Publication{"TR_new_" + track, options};
  }
  bool keep(const Track& track, const Publication&) { return !withdrawn.contains(track); }
  void republished(const Track& track, std::string old_sid, const Publication& now) {
    steps.push_back("republished " + track + " " + old_sid + " -> " + now.sid);
  }
  void republish_failed(const Track& track, std::string old_sid, std::string error) {
    steps.push_back("failed " + track + " " + old_sid + ": " + error);
  }
  boost::asio::awaitable<void> send_subscription_permission() {
    steps.push_back("permissions");
    co_return;
  }
  void reconnected() { steps.push_back("reconnected"); }
};

using Intents = std::vector<RecordingRoom::Intent>;
using Steps = std::vector<std::string>;

// Raises `stop` after `after`, then waits longer than the republish can take.
boost::asio::awaitable<void> stop_after(tl::async::CancelToken stop, tl::async::Clock::duration after) {
  co_await tl::async::sleep(after);
  stop.cancel();
  co_await tl::async::sleep(24h);
}

boost::asio::awaitable<int> republish(RecordingRoom& room, Intents intents, tl::async::CancelToken stop) {
  co_await republish_tracks(room, std::move(intents), std::move(stop));
  co_return 0;
}

// The steps in order; `stop` is raised after `stop_at` when given.
Steps run(RecordingRoom& room, Intents intents, std::optional<tl::async::Clock::duration> stop_at = std::nullopt) {
  tl::async::CancelToken stop;
  tl::test::run_async([](RecordingRoom& r, Intents i, tl::async::CancelToken s,
                         std::optional<tl::async::Clock::duration> at) -> boost::asio::awaitable<int> {
    auto work = republish(r, std::move(i), s);
    if (!at) co_return co_await std::move(work);
    // The republish has to end by itself once stopped.
    auto stopping = stop_after(s, *at);
    auto first = tl::async::race(std::move(work), std::move(stopping));
    auto ended = co_await std::move(first);
    EXPECT_EQ(ended.index(), 0u);
    co_return 0;
  }(room, std::move(intents), stop, stop_at));
  return room.steps;
}

// The steps without the closing permissions and Reconnected, sorted: the
// tracks run side by side.
Steps work_of(const Steps& steps) {
  Steps work(steps.begin(), steps.end() - 2);
  std::sort(work.begin(), work.end());
  return work;
}

TEST(Republish, EveryIntendedTrackIsPublishedAgainTogetherAndAFailureIsReportedForItsOwn) {
  auto& log = tl::test::LogCapture::installed();
  const auto mark = log.mark();
  RecordingRoom room;
  room.published = {"TR_1", "TR_2"};
  room.failing = {"camera"};
  auto steps = run(room, {{"mic", {"TR_1", "opus 48k"}}, {"camera", {"TR_2", "vp8"}}});
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(Steps(steps.end() - 2, steps.end()), (Steps{"permissions", "reconnected"}));
  EXPECT_EQ(work_of(steps), (Steps{"failed camera TR_2: publish refused", "publish camera vp8", "publish mic opus 48k",
                                   "republished mic TR_1 -> TR_new_mic", "unpublish TR_1", "unpublish TR_2"}));
  // Each track's unpublish comes before its publish.
  auto at = [&](const std::string& s) { return std::find(steps.begin(), steps.end(), s) - steps.begin(); };
  EXPECT_LT(at("unpublish TR_1"), at("publish mic opus 48k"));
  EXPECT_LT(at("unpublish TR_2"), at("publish camera vp8"));
  EXPECT_TRUE(room.overlapped) << "the two publishes ran one after the other";
  EXPECT_EQ(
      log.count("livekit::room", "failed to republish track camera after rtc_engine restarted: publish refused", mark),
      1);
}

// What an interrupted republish left: a track taken out and not published
// again is only published; a track its owner unpublished meanwhile is taken
// down again and not reported.
TEST(Republish, WhatAnInterruptedRepublishLeftIsPublishedAndAWithdrawnTrackStaysDown) {
  RecordingRoom room;
  room.withdrawn = {"screen"};
  auto steps = run(room, {{"mic", {"TR_1", "opus"}}, {"screen", {"TR_2", "vp8"}}});
  EXPECT_EQ(work_of(steps), (Steps{"publish mic opus", "publish screen vp8", "republished mic TR_1 -> TR_new_mic",
                                   "unpublish TR_new_screen"}));
}

TEST(Republish, WithNothingIntendedThePermissionsAndReconnectedStillCome) {
  RecordingRoom room;
  EXPECT_EQ(run(room, {}), (Steps{"permissions", "reconnected"}));
}

// A newer restart (or the room's close) stops a republish whose publish
// hangs: it ends without the permissions and without Reconnected.
TEST(Republish, AStoppedRepublishEndsWithoutReconnected) {
  RecordingRoom room;
  room.published = {"TR_1"};
  room.hanging = {"mic"};
  auto steps = run(room, {{"mic", {"TR_1", "opus"}}}, 50ms);
  EXPECT_EQ(steps, (Steps{"unpublish TR_1", "publish mic opus"}));
}

}  // namespace
