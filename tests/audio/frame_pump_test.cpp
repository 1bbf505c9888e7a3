#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <bit>
#include <functional>

#include "audio/frame_pump.hpp"
#include "capture_doubles.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"

namespace {

namespace asio = boost::asio;
namespace async = tl::async;
using namespace std::chrono_literals;
using namespace tl::audio;
using tl::audio::testing::CountingHooks;
using tl::audio::testing::log_mark;
using tl::audio::testing::logged;
using tl::audio::testing::RecordingSink;
using tl::audio::testing::run_local;
using tl::audio::testing::SeenFrame;
using tl::audio::testing::until;

float stored_peak(const AudioLevel& level) { return std::bit_cast<float>(level.peak.load()); }

TEST(FramePump, DownmixPeakAndLevel) {
  std::vector<std::int16_t> stereo{1000, 3000, -1, -2, 32767, 32767};
  EXPECT_EQ(downmix_in_place(stereo, 2), 3u);
  EXPECT_EQ(std::vector<std::int16_t>(stereo.begin(), stereo.begin() + 3),
            (std::vector<std::int16_t>{2000, -1, 32767}));
  std::vector<std::int16_t> quad{1, 2, 3, 5};  // 11 / 4, truncated toward zero
  EXPECT_EQ(downmix_in_place(quad, 4), 1u);
  EXPECT_EQ(quad[0], 2);

  struct Case {
    std::vector<std::int16_t> samples;
    float peak;
  };
  const Case peaks[] = {
      {{-32768, -32768}, 1.0f}, {{0, 0}, 0.0f}, {{}, 0.0f}, {{16384, -100}, 0.5f}, {{32767}, 32767.0f / 32768.0f},
  };
  for (const auto& c : peaks) EXPECT_EQ(frame_peak(c.samples), c.peak);

  AudioLevel level;
  record_frame_level(level, 0.5f);
  record_frame_level(level, 0.25f);
  EXPECT_EQ(stored_peak(level), 0.5f);
  EXPECT_EQ(level.frames.load(), 2u);
  record_frame_level(level, 0.0f);  // a silent frame still counts
  EXPECT_EQ(level.frames.load(), 3u);
}

// One pump on a single-threaded runtime, as on the manager thread.
struct Rig {
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  bool mono = true;
  async::CancelToken room;
  async::CancelToken group = room.child();
  std::shared_ptr<CaptureRing> ring = std::make_shared<CaptureRing>(48000);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<AudioLevel> level = std::make_shared<AudioLevel>();
  std::shared_ptr<LiveKitStatusCell> status = std::make_shared<LiveKitStatusCell>();
  std::shared_ptr<CountingHooks> hooks = std::make_shared<CountingHooks>();
  FramePumpTiming timing{2s};

  FramePumpSetup setup() const {
    return FramePumpSetup{group, room, ring, sink, rate, channels, mono, level, status, hooks, timing};
  }
  std::size_t frame_samples() const { return std::size_t(channels) * rate / 50; }
  void push(std::int16_t value, std::size_t samples) {
    std::vector<std::int16_t> v(samples, value);
    ASSERT_EQ(ring->push(v), samples);
  }
};

// The spawned pump has drained the ring once the spawning task has let it run.
asio::awaitable<void> let_run() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

asio::awaitable<void> shapes(Rig* rig, std::size_t* frames_out, SeenFrame* first) {
  auto pump = async::spawn(co_await asio::this_coro::executor, run_frame_pump(rig->setup()), "pump");
  co_await let_run();
  rig->push(1000, rig->frame_samples());
  rig->push(-16384, rig->frame_samples());
  auto two = until([rig] { return rig->sink->count() >= 2; });
  EXPECT_TRUE(co_await std::move(two));
  rig->group.cancel();
  auto joined = pump.join();
  co_await std::move(joined);
  *frames_out = rig->sink->count();
  *first = rig->sink->frames().front();
}

TEST(FramePump, FramesOf20MsDownmixedWhenMono) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    bool mono;
    std::uint32_t out_channels, per_channel;
  };
  const Case cases[] = {
      {48000, 2, true, 1, 960},   // 1920 read, 960 handed on
      {48000, 2, false, 2, 960},  // 1920 in 2 channels
      {48000, 1, true, 1, 960},   // nothing to downmix
      {16000, 4, true, 1, 320},  {44100, 1, true, 1, 882},
  };
  for (const auto& c : cases) {
    for (auto mode : {RecordingSink::Mode::take, RecordingSink::Mode::take_at_once}) {
      Rig rig;
      rig.sink = std::make_shared<RecordingSink>(mode);
      rig.rate = c.rate;
      rig.channels = c.channels;
      rig.mono = c.mono;
      std::size_t frames = 0;
      SeenFrame first;
      run_local(shapes(&rig, &frames, &first));
      EXPECT_EQ(frames, 2u);
      EXPECT_EQ(first.sample_rate, c.rate);
      EXPECT_EQ(first.channels, c.out_channels);
      EXPECT_EQ(first.per_channel, c.per_channel);
      EXPECT_EQ(first.samples.size(), std::size_t(c.out_channels) * c.per_channel);
      EXPECT_EQ(first.samples.front(), 1000);
      // Two frames between readings: the louder peak stays, both count.
      EXPECT_EQ(stored_peak(*rig.level), 0.5f);
      EXPECT_EQ(rig.level->frames.load(), 2u);
      // Streaming announced once at the first frame, withdrawn once at the end.
      auto seen = rig.hooks->seen();
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_TRUE(seen[0].streaming_audio);
      EXPECT_FALSE(seen[1].streaming_audio);
      EXPECT_FALSE(rig.room.is_cancelled());
    }
  }
}

asio::awaitable<void> drains_first(Rig* rig) {
  rig->push(7, rig->frame_samples() * 3);  // captured before the pump started
  auto pump = async::spawn(co_await asio::this_coro::executor, run_frame_pump(rig->setup()), "pump");
  co_await let_run();
  rig->push(1, rig->frame_samples());
  auto one = until([rig] { return rig->sink->count() >= 1; });
  EXPECT_TRUE(co_await std::move(one));
  rig->group.cancel();
  auto joined = pump.join();
  co_await std::move(joined);
}

TEST(FramePump, SamplesInTheRingAtStartNeverReachTheSink) {
  Rig rig;
  run_local(drains_first(&rig));
  auto frames = rig.sink->frames();
  ASSERT_EQ(frames.size(), 1u);
  for (auto s : frames[0].samples) ASSERT_EQ(s, 1);
}

asio::awaitable<void> cancelled_while_waiting(Rig* rig) {
  auto pump = async::spawn(co_await asio::this_coro::executor, run_frame_pump(rig->setup()), "pump");
  co_await let_run();
  rig->group.cancel();
  auto joined = pump.join();
  co_await std::move(joined);
}

TEST(FramePump, CancelledWhileWaitingReportsNotStreamingExactlyOnce) {
  Rig rig;
  run_local(cancelled_while_waiting(&rig));
  auto seen = rig.hooks->seen();
  ASSERT_EQ(seen.size(), 1u);  // although the flag was already false
  EXPECT_FALSE(seen[0].streaming_audio);
  EXPECT_EQ(rig.sink->count(), 0u);

  Rig already;
  already.group.cancel();
  run_local(cancelled_while_waiting(&already));
  EXPECT_EQ(already.hooks->count(), 0u);  // never started: status untouched
}

asio::awaitable<void> aborted_while_streaming(Rig* rig) {
  auto pump = async::spawn(co_await asio::this_coro::executor, run_frame_pump(rig->setup()), "pump");
  co_await let_run();
  rig->push(5, rig->frame_samples());
  auto one = until([rig] { return rig->status->get().streaming_audio; });
  EXPECT_TRUE(co_await std::move(one));
  pump.abort();
  auto joined = pump.join();
  auto ended = co_await std::move(joined);
  EXPECT_FALSE(ended.has_value());
}

// A task group that aborts its pump instead of cancelling its token must not
// leave the status saying audio flows.
TEST(FramePump, AbortedWhileStreamingStillReportsTheEnd) {
  Rig rig;
  run_local(aborted_while_streaming(&rig));
  EXPECT_FALSE(rig.status->get().streaming_audio);
  auto seen = rig.hooks->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen.back().streaming_audio);
}

asio::awaitable<void> fails(Rig* rig, bool feed) {
  auto pump = async::spawn(co_await asio::this_coro::executor, run_frame_pump(rig->setup()), "pump");
  co_await let_run();
  if (feed) rig->push(5, rig->frame_samples());
  auto ended = until([rig] { return rig->room.is_cancelled(); });
  EXPECT_TRUE(co_await std::move(ended));
  auto joined = pump.join();
  co_await std::move(joined);
}

TEST(FramePump, StalledRefusingOrStarvedEndsTheRoomsAudio) {
  struct Case {
    const char* what;
    RecordingSink::Mode mode;
    bool feed;
    const char* line;
  };
  const Case cases[] = {
      {"sink stalls", RecordingSink::Mode::stall, true, "Audio publication stopped: Native audio source timed out"},
      {"no samples", RecordingSink::Mode::take, false, "Audio publication stopped: Native audio source timed out"},
      {"sink refuses", RecordingSink::Mode::refuse, true,
       "Audio publication stopped: Native audio source rejected a frame: frame rate differs from the source's"},
      {"sink refuses at once", RecordingSink::Mode::refuse_at_once, true,
       "Audio publication stopped: Native audio source rejected a frame: frame rate differs from the source's"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.sink = std::make_shared<RecordingSink>(c.mode);
    rig.timing.frame_deadline = 150ms;
    const auto mark = log_mark();
    run_local(fails(&rig, c.feed));
    EXPECT_TRUE(rig.room.is_cancelled()) << c.what;
    EXPECT_TRUE(logged(mark, c.line)) << c.what;
    EXPECT_FALSE(rig.status->get().streaming_audio) << c.what;
    auto seen = rig.hooks->seen();
    ASSERT_FALSE(seen.empty()) << c.what;
    EXPECT_FALSE(seen.back().streaming_audio) << c.what;
  }
}

asio::awaitable<void> short_gap(Rig* rig) {
  auto pump = async::spawn(co_await asio::this_coro::executor, run_frame_pump(rig->setup()), "pump");
  co_await let_run();
  rig->push(5, rig->frame_samples());
  // A gap well inside the deadline, as while the supervisor rebuilds a stream.
  co_await async::sleep(rig->timing.frame_deadline / 4);
  rig->push(5, rig->frame_samples());
  auto two = until([rig] { return rig->sink->count() >= 2; });
  EXPECT_TRUE(co_await std::move(two));
  rig->group.cancel();
  auto joined = pump.join();
  co_await std::move(joined);
}

TEST(FramePump, AGapShorterThanTheDeadlineIsNoFailure) {
  Rig rig;
  rig.timing.frame_deadline = 1s;
  run_local(short_gap(&rig));
  EXPECT_FALSE(rig.room.is_cancelled());
  EXPECT_EQ(rig.sink->count(), 2u);
}

}  // namespace
