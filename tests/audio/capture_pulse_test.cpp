// The capture against a private PulseAudio server through PortAudio: the
// device list, the pace of the frames, and what a server that dies (for good
// or for a moment) does to the room's audio.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <bit>
#include <filesystem>

#include "audio/audio_manager.hpp"
#include "audio/capture_start.hpp"
#include "capture_doubles.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/audio_io/port_audio_host.hpp"
#include "support/pulse_fixture.hpp"
#include "support/run_async.hpp"

namespace {

namespace asio = boost::asio;
namespace async = tl::async;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tl::audio;
using tl::audio::testing::CountingHooks;
using tl::audio::testing::log_mark;
using tl::audio::testing::logged;
using tl::audio::testing::PublishingRoom;
using tl::audio::testing::RecordingSink;
using tl::test::PulseFixture;

TEST(PulseCapture, ListsTheFixturesDevicesWithDefaultAndSelectedMarked) {
  PulseFixture pulse;
  ASSERT_TRUE(pulse.load_pipe_source());  // test_fifo lists only with its source
  auto config = tl::core::ConfigManager::create(fs::path(pulse.dir()) / "config.json");
  ASSERT_TRUE(config);
  AudioManager manager(*config, tl::audio_io::make_port_audio_host());
  auto saved = tl::test::run_async(save_audio_preference(manager, std::optional<std::string>("test_tone")));
  ASSERT_TRUE(saved);
  auto list = list_audio_devices(manager);
  auto entry = [&](const std::string& name) -> std::optional<AudioDeviceEntry> {
    for (const auto& e : list) {
      if (e.name == name) return e;
    }
    return std::nullopt;
  };
  EXPECT_EQ(entry("test_tone"), (AudioDeviceEntry{"test_tone", false, true}));
  EXPECT_EQ(entry("default"), (AudioDeviceEntry{"default", true, false}));
  EXPECT_TRUE(entry("pulse").has_value());
  EXPECT_TRUE(entry("test_fifo").has_value());
  EXPECT_EQ(resolve_audio_device_preference(manager), "test_tone");
}

struct Capture {
  std::shared_ptr<PublishingRoom> room = std::make_shared<PublishingRoom>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<CountingHooks> hooks = std::make_shared<CountingHooks>();
  std::shared_ptr<AudioLevel> level = std::make_shared<AudioLevel>();
  std::shared_ptr<LiveKitStatusCell> status = std::make_shared<LiveKitStatusCell>();
  std::shared_ptr<tl::core::LiveAgentState> live = std::make_shared<tl::core::LiveAgentState>();
  std::unique_ptr<ActiveRoom> active;
};

asio::awaitable<bool> start(Capture* c, std::string device) {
  c->active = std::make_unique<ActiveRoom>(c->room, async::CancelToken());
  CaptureOptions options;
  options.live = c->live;
  options.host = tl::audio_io::make_port_audio_host();
  options.make_sink = [sink = c->sink](std::shared_ptr<tl::rtc::AudioSource>) -> std::shared_ptr<FrameSink> {
    return sink;
  };
  std::optional<std::string> chosen(std::move(device));
  auto starting = start_audio_capture(c->level, *c->active, std::move(chosen), c->status, c->hooks, options);
  co_return co_await std::move(starting);
}

asio::awaitable<void> stop(Capture* c) {
  c->active->audio_tasks.token.cancel();
  auto pump = c->active->audio_tasks.pump.join();
  co_await std::move(pump);
  auto supervisor = c->active->audio_tasks.supervisor.join();
  co_await std::move(supervisor);
  c->active.reset();
}

asio::awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds limit = 15s) {
  const auto end = async::Clock::now() + limit;
  while (!done()) {
    if (async::Clock::now() > end) co_return false;
    co_await async::sleep(5ms);
  }
  co_return true;
}

void run_local(asio::awaitable<void> body) {
  auto rt = async::SingleThreadRuntime::build();
  ASSERT_TRUE(rt);
  auto r = (*rt)->block_on(std::move(body));
  ASSERT_TRUE(r) << r.error().full();
}

// 2 s of the source's audio as the pump hands it over, once the capture is
// under way, and the level meanwhile.
struct Paced {
  std::vector<tl::audio::testing::SeenFrame> window;
  float peak = 0;
};

asio::awaitable<void> paced(Capture* c, std::size_t frames, Paced* out) {
  auto started = start(c, "test_monitor");
  EXPECT_TRUE(co_await std::move(started));
  auto flowing = until([c] { return c->sink->count() >= 10; }, 20s);
  if (co_await std::move(flowing)) {
    // Past the recording's first block, which may be more than the ring holds.
    co_await async::sleep(500ms);
    const std::size_t from = c->sink->count();
    auto enough = until([c, from, frames] { return c->sink->count() >= from + frames; }, 20s);
    EXPECT_TRUE(co_await std::move(enough));
    auto all = c->sink->frames();
    if (all.size() >= from + frames)
      out->window.assign(all.begin() + static_cast<std::ptrdiff_t>(from),
                         all.begin() + static_cast<std::ptrdiff_t>(from + frames));
  } else {
    ADD_FAILURE() << "no audio came from the source";
  }
  out->peak = std::bit_cast<float>(c->level->peak.load());
  auto stopping = stop(c);
  co_await std::move(stopping);
}

// How many of the player's samples the frames span, read off its counter:
// a sample lost on the way shows as a jump (up to a whole cycle of the
// counter, `span` samples, can be told apart).
std::size_t samples_spanned(const std::vector<tl::audio::testing::SeenFrame>& frames, int span) {
  std::size_t spanned = 0;
  std::optional<int> last;
  for (const auto& f : frames) {
    for (std::int16_t v : f.samples) {
      const int step = last ? ((v - *last) % span + span) % span : 1;
      spanned += static_cast<std::size_t>(step == 0 ? span : step);
      last = v;
    }
  }
  return spanned;
}

// The pump hands over 20 ms frames as fast as the source delivers its audio:
// 50 frames a second of the source's own samples, measured on the player's
// counter rather than on the wall clock. On a loaded machine the sound server
// falls behind real time and delivers in bursts; the counter still tells how
// much of the source the frames carry, and what was lost on the way (at most
// a fifth, as the bounds of a wall-clock count of 80 to 120 allowed). The
// level is the player's amplitude.
TEST(PulseCapture, FiftyFramesASecondAtTheSourcesLevel) {
  PulseFixture pulse;
  // Long enough to outlast a slow start and the window.
  ASSERT_TRUE(pulse.start_player("ramp", 60, 0.5));
  Capture c;
  tl::audio::testing::set_live_state(*c.live, tl::audio::testing::streaming_state());
  Paced paced_frames;
  run_local(paced(&c, 100, &paced_frames));
  const auto& window = paced_frames.window;
  ASSERT_EQ(window.size(), 100u);
  for (const auto& f : window) {
    EXPECT_EQ(f.sample_rate, 48000u);
    EXPECT_EQ(f.channels, 1u);
    EXPECT_EQ(f.per_channel, 960u);
  }
  const double source_seconds = double(samples_spanned(window, tl::test::ramp_span(0.5))) / 48000;
  EXPECT_GE(double(window.size()) / source_seconds, 40.0) << source_seconds << " s of the source";
  EXPECT_NEAR(paced_frames.peak, 0.5f, 0.05f);  // the player's amplitude
  EXPECT_TRUE(c.status->get().streaming_audio == false);
}

asio::awaitable<void> server_gone(Capture* c, PulseFixture* pulse, std::size_t mark) {
  auto started = start(c, "test_tone");
  EXPECT_TRUE(co_await std::move(started));
  auto flowing = until([c] { return c->sink->count() >= 20; });
  EXPECT_TRUE(co_await std::move(flowing));
  pulse->kill_server();
  auto cancelled = until([c] { return c->active->room_token.is_cancelled(); });
  EXPECT_TRUE(co_await std::move(cancelled));
  auto stopping = stop(c);
  co_await std::move(stopping);
}

TEST(PulseCapture, AServerGoneForGoodEndsTheRoomsAudio) {
  PulseFixture pulse;
  Capture c;
  tl::audio::testing::set_live_state(*c.live, tl::audio::testing::streaming_state());
  const auto mark = log_mark();
  ::testing::internal::CaptureStderr();
  run_local(server_gone(&c, &pulse, mark));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PortAudio input stream error: DeviceNotAvailable"), std::string::npos);
  EXPECT_TRUE(logged(mark, "PortAudio input stream failed; restarting it"));
  EXPECT_TRUE(logged(mark, "Audio publication stopped: Native audio source timed out"));
  EXPECT_FALSE(c.status->get().streaming_audio);
}

asio::awaitable<void> server_back(Capture* c, PulseFixture* pulse, std::size_t mark, bool* restarted,
                                  std::size_t* after) {
  auto started = start(c, "test_tone");
  EXPECT_TRUE(co_await std::move(started));
  auto flowing = until([c] { return c->sink->count() >= 20; });
  EXPECT_TRUE(co_await std::move(flowing));
  pulse->kill_server();
  *restarted = pulse->start_server();
  // What the client had buffered still arrives; the stream fails after it.
  auto failed = until([mark] { return logged(mark, "restarting it"); });
  EXPECT_TRUE(co_await std::move(failed));
  const std::size_t from = c->sink->count();
  auto resumed = until([c, from] { return c->sink->count() >= from + 100 || c->active->room_token.is_cancelled(); });
  EXPECT_TRUE(co_await std::move(resumed));
  *after = c->sink->count() - from;
  auto stopping = stop(c);
  co_await std::move(stopping);
}

TEST(PulseCapture, AServerBackWithinASecondResumesTheCapture) {
  PulseFixture pulse;
  Capture c;
  tl::audio::testing::set_live_state(*c.live, tl::audio::testing::streaming_state());
  const auto mark = log_mark();
  bool restarted = false;
  std::size_t after = 0;
  ::testing::internal::CaptureStderr();
  run_local(server_back(&c, &pulse, mark, &restarted, &after));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(restarted);
  EXPECT_GE(after, 100u);
  EXPECT_TRUE(logged(mark, "PortAudio input stream failed; restarting it"));
  EXPECT_FALSE(logged(mark, "Native audio source timed out"));
}

}  // namespace
