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

asio::awaitable<void> paced(Capture* c, std::size_t* in_two_seconds, float* peak) {
  auto started = start(c, "test_monitor");
  EXPECT_TRUE(co_await std::move(started));
  auto flowing = until([c] { return c->sink->count() >= 10; });
  EXPECT_TRUE(co_await std::move(flowing));
  co_await async::sleep(500ms);
  const std::size_t from = c->sink->count();
  co_await async::sleep(2s);
  *in_two_seconds = c->sink->count() - from;
  *peak = std::bit_cast<float>(c->level->peak.load());
  auto stopping = stop(c);
  co_await std::move(stopping);
}

// The sine source renders up to 2 s ahead, in bursts: pacing is measured on
// the null sink's monitor, which plays in real time.
TEST(PulseCapture, FiftyFramesASecondAtTheSourcesLevel) {
  PulseFixture pulse;
  ASSERT_TRUE(pulse.start_player("440", 20, 0.5));
  Capture c;
  tl::audio::testing::set_live_state(*c.live, tl::audio::testing::streaming_state());
  std::size_t frames = 0;
  float peak = 0;
  run_local(paced(&c, &frames, &peak));
  EXPECT_GE(frames, 80u);
  EXPECT_LE(frames, 120u);
  EXPECT_NEAR(peak, 0.5f, 0.05f);  // the player's amplitude
  EXPECT_TRUE(c.status->get().streaming_audio == false);
  ASSERT_GT(c.sink->count(), 0u);
  auto first = c.sink->frames().front();
  EXPECT_EQ(first.channels, 1u);
  EXPECT_EQ(first.per_channel, 960u);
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
