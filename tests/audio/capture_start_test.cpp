#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/capture_start.hpp"
#include "audio/room_client_connector.hpp"
#include "capture_doubles.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/timer.hpp"
#include "support/fake_audio_host.hpp"

namespace {

namespace asio = boost::asio;
namespace async = tl::async;
using namespace std::chrono_literals;
using namespace tl::audio;
using tl::audio::testing::CountingHooks;
using tl::audio::testing::log_mark;
using tl::audio::testing::logged;
using tl::audio::testing::PublishingRoom;
using tl::audio::testing::RecordingSink;
using tl::audio_io::AudioIoError;
using tl::audio_io::InputConfig;
using tl::audio_io::SampleFormat;
using tl::audio_io::SupportedInputConfig;
using tl::test::FakeAudioHost;
using tl::test::FakeDevice;

struct Outcome {
  bool started = false;
  std::optional<std::string> sid;
  bool tasks_spawned = false;
  std::size_t frames = 0;
};

struct StartRig {
  std::shared_ptr<tl::core::LiveAgentState> live = std::make_shared<tl::core::LiveAgentState>();
  std::shared_ptr<FakeAudioHost> host;
  std::shared_ptr<PublishingRoom> room = std::make_shared<PublishingRoom>();
  std::optional<std::string> device;
  std::function<void(ActiveRoom&)> before;  // runs on the manager thread
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<CountingHooks> hooks = std::make_shared<CountingHooks>();
};

asio::awaitable<void> start_once(StartRig* s, Outcome* out) {
  auto active = std::make_unique<ActiveRoom>(s->room, async::CancelToken());
  if (s->before) s->before(*active);
  CaptureOptions options;
  options.live = s->live;
  options.host = s->host;
  options.env = [] { return CaptureEnv{}; };
  options.make_sink = [sink = s->sink](std::shared_ptr<tl::rtc::AudioSource>) -> std::shared_ptr<FrameSink> {
    return sink;
  };
  auto level = std::make_shared<AudioLevel>();
  auto status = std::make_shared<LiveKitStatusCell>();
  std::optional<std::string> device = s->device;
  auto starting = start_audio_capture(level, *active, std::move(device), status, s->hooks, options);
  out->started = co_await std::move(starting);
  out->sid = active->published_sid.get();
  out->tasks_spawned = active->audio_tasks.pump.valid() && active->audio_tasks.supervisor.valid();
  if (out->started) {
    // The capture runs: a buffer of 20 ms reaches the sink as one frame.
    auto live = s->host->live_stream();
    EXPECT_TRUE(live.has_value());
    const auto record = s->host->stream(*live);
    const std::size_t samples = std::size_t(record.config.channels) * record.config.sample_rate / 50;
    std::vector<std::int16_t> i16(samples, 100);
    std::vector<float> f32(samples, 0.01f);
    const auto end = async::Clock::now() + 10s;
    while (s->sink->count() == 0 && async::Clock::now() < end) {
      if (record.format == SampleFormat::F32) {
        s->host->deliver(*live, std::span<const float>(f32));
      } else {
        s->host->deliver(*live, std::span<const std::int16_t>(i16));
      }
      co_await async::sleep(5ms);
    }
    out->frames = s->sink->count();
    active->audio_tasks.token.cancel();
    auto pump = active->audio_tasks.pump.join();
    co_await std::move(pump);
    auto supervisor = active->audio_tasks.supervisor.join();
    co_await std::move(supervisor);
  }
}

Outcome run_start(StartRig& s) {
  Outcome out;
  auto rt = async::SingleThreadRuntime::build();
  EXPECT_TRUE(rt);
  auto r = (*rt)->block_on(start_once(&s, &out));
  EXPECT_TRUE(r);
  return out;
}

std::shared_ptr<FakeAudioHost> device_with(std::vector<SupportedInputConfig> configs,
                                           std::optional<InputConfig> fallback = {}) {
  return std::make_shared<FakeAudioHost>(std::vector<FakeDevice>{FakeDevice{"Mic", configs, fallback}}, 0);
}

void set_state(StartRig& s, std::optional<bool> force_mono, bool muted = false) {
  auto state = tl::audio::testing::streaming_state();
  state.force_mono = force_mono;
  if (muted) state.agent_details.is_muted = true;
  tl::audio::testing::set_live_state(*s.live, state);
}

// The device list is looked at once per start: by the preparation that ran
// while the room connected when it was made for the same device, otherwise
// by the start itself. A stream the preparation got playing is the one the
// start uses.
TEST(CaptureStart, LooksAtTheDeviceListOncePerStartAndTakesThePreparedStream) {
  struct Case {
    const char* what;
    bool prepared;
    std::optional<std::string> prepared_for;
    std::size_t refreshes;
  };
  const Case cases[] = {
      {"no preparation", false, std::nullopt, 1},
      {"prepared for this device", true, "Mic", 1},
      {"prepared for another device", true, "Other", 2},
  };
  for (const auto& c : cases) {
    StartRig s;
    set_state(s, std::nullopt);
    s.host = device_with({SupportedInputConfig{SampleFormat::I16, 48000, 48000, 1}});
    s.device = "Mic";
    s.before = [&s, &c](ActiveRoom& room) {
      if (!c.prepared) return;
      CaptureOptions options;
      options.live = s.live;
      options.host = s.host;
      room.prepared_audio =
          capture_starter_factory(options)(std::make_shared<AudioLevel>())->prepare(c.prepared_for, room.room_token);
    };
    const Outcome out = run_start(s);
    EXPECT_TRUE(out.started) << c.what;
    const auto events = s.host->events();
    EXPECT_EQ(std::size_t(std::count(events.begin(), events.end(), "refresh")), c.refreshes) << c.what;
    // The list is looked at before the stream is built, and one stream is built.
    const auto build = std::find(events.begin(), events.end(), "build 0");
    EXPECT_EQ(std::count(build, events.end(), "refresh"), 0) << c.what;
    EXPECT_EQ(s.host->stream_count(), 1u) << c.what;
    EXPECT_EQ(std::count(events.begin(), events.end(), "play 0"), 1) << c.what;
  }
}

TEST(CaptureStart, PublishesThenCapturesWithTheChosenFormat) {
  const SupportedInputConfig stereo{SampleFormat::I16, 8000, 48000, 2};
  const SupportedInputConfig quad{SampleFormat::F32, 48000, 48000, 4};
  struct Case {
    const char* what;
    SupportedInputConfig config;
    std::optional<bool> force_mono;
    std::uint32_t source_channels;
    // What the connector publishes a source of those channels with.
    std::uint64_t bitrate;
    bool dtx;
    const char* line;
  };
  const Case cases[] = {
      {"stereo, mono by default", stereo, std::nullopt, 1, 48000, true,
       "Audio pipeline starting @ 48000 Hz, device ch: 2, mono output"},
      {"stereo, mono asked for", stereo, true, 1, 48000, true, "mono output"},
      {"stereo without mono", stereo, false, 2, 64000, false,
       "Audio pipeline starting @ 48000 Hz, device ch: 2, multi-channel output"},
      {"four channels as mono", quad, std::nullopt, 1, 48000, true, "device ch: 4, mono output"},
  };
  for (const auto& c : cases) {
    StartRig s;
    set_state(s, c.force_mono);
    s.host = device_with({c.config});
    const auto mark = log_mark();
    Outcome out = run_start(s);
    EXPECT_TRUE(out.started) << c.what;
    EXPECT_EQ(out.sid, "TR_mic") << c.what;
    EXPECT_TRUE(out.tasks_spawned) << c.what;
    EXPECT_EQ(out.frames, 1u) << c.what;
    EXPECT_EQ(s.room->track_name, "audio");
    EXPECT_EQ(s.room->source_rate, 48000u) << c.what;
    EXPECT_EQ(s.room->source_channels, c.source_channels) << c.what;
    const tl::room::TrackPublishOptions published = microphone_publish_options(s.room->source_channels);
    ASSERT_TRUE(published.audio_encoding) << c.what;
    EXPECT_EQ(published.audio_encoding->max_bitrate, c.bitrate) << c.what;
    EXPECT_EQ(published.dtx, c.dtx) << c.what;
    EXPECT_TRUE(published.red) << c.what;
    EXPECT_EQ(published.source, tl::room::TrackSource::Microphone) << c.what;
    EXPECT_TRUE(logged(mark, c.line)) << c.what;
    // The stream: the device's channels at 48 kHz, a 10 ms buffer, built after
    // publishing and dropped when the audio tasks ended.
    const auto record = s.host->stream(0);
    EXPECT_EQ(record.config.channels, c.config.channels) << c.what;
    EXPECT_EQ(record.config.sample_rate, 48000u);
    EXPECT_EQ(record.config.buffer_frames, 480u);
    EXPECT_EQ(record.format, c.config.format);
    EXPECT_TRUE(record.dropped) << c.what;
  }
}

TEST(CaptureStart, RefusalsAndFailures) {
  const SupportedInputConfig ok{SampleFormat::I16, 48000, 48000, 2};
  struct Case {
    const char* what;
    std::shared_ptr<FakeAudioHost> host;
    std::optional<bool> force_mono;
    bool muted;
    std::optional<std::string> device;
    std::optional<std::string> publish_refusal;
    std::function<void(ActiveRoom&)> before;
    std::optional<std::string> sid;
    std::size_t streams;
    const char* line;  // none: nothing logged at error level here
  };
  auto failing_build = device_with({ok});
  failing_build->set_build_error(0, AudioIoError::backend("busy"));
  auto failing_play = device_with({ok});
  failing_play->set_play_error(0, AudioIoError::device_not_available("gone"));
  const Case cases[] = {
      {"22050 Hz only",
       device_with({{SampleFormat::I16, 22050, 22050, 1}}, InputConfig{SampleFormat::I16, 22050, 1}),
       {},
       false,
       {},
       {},
       {},
       {},
       0,
       "Cannot publish audio: Input sample rate must support whole 10ms frames (prefer 48000 Hz)"},
      {"no channels",
       device_with({{SampleFormat::I16, 48000, 48000, 0}}),
       {},
       false,
       {},
       {},
       {},
       {},
       0,
       "Cannot publish audio: Input device has no audio channels"},
      {"four channels without mono",
       device_with({{SampleFormat::I16, 48000, 48000, 4}}),
       false,
       false,
       {},
       {},
       {},
       {},
       0,
       "Cannot publish audio: Opus supports mono or stereo; enable Force Mono for a multichannel input"},
      {"named device missing", device_with({ok}), {}, false, "USB", {}, {}, {}, 0, "No input device available (named)"},
      {"no default device",
       std::make_shared<FakeAudioHost>(),
       {},
       false,
       {},
       {},
       {},
       {},
       0,
       "No input device available (default)"},
      {"publication refused",
       device_with({ok}),
       {},
       false,
       {},
       "engine: timeout",
       {},
       {},
       0,
       "Failed to publish track: room failure: engine: timeout"},
      {"muted after publishing", device_with({ok}), {}, true, {}, {}, {}, "TR_mic", 0, nullptr},
      {"audio tasks cancelled before the start",
       device_with({ok}),
       {},
       false,
       {},
       {},
       [](ActiveRoom& r) { r.audio_tasks.token.cancel(); },
       std::nullopt,
       0,
       nullptr},
      {"audio tasks cancelled while publishing",
       device_with({ok}),
       {},
       false,
       {},
       {},
       [](ActiveRoom& r) {
         auto* room = dynamic_cast<PublishingRoom*>(r.room.get());
         room->on_publish = [&r] { r.audio_tasks.token.cancel(); };
       },
       "TR_mic",
       0,
       nullptr},
      {"stale lease after publishing",
       device_with({ok}),
       {},
       false,
       {},
       {},
       [](ActiveRoom& r) {
         async::CancelToken withdrawn;
         withdrawn.cancel();
         r.lease.emplace(StreamKey{"token-1", "ch-1", 0}, withdrawn);
       },
       "TR_mic",
       0,
       nullptr},
      {"build fails",
       failing_build,
       {},
       false,
       {},
       {},
       {},
       "TR_mic",
       0,
       "Failed to build PortAudio input stream: BackendSpecific(\"busy\")"},
      {"play fails",
       failing_play,
       {},
       false,
       {},
       {},
       {},
       "TR_mic",
       1,
       "Failed to play stream: DeviceNotAvailable(\"gone\")"},
  };
  for (const auto& c : cases) {
    StartRig s;
    set_state(s, c.force_mono, c.muted);
    s.host = c.host;
    s.device = c.device;
    s.room->refusal = c.publish_refusal;
    s.before = c.before;
    const auto mark = log_mark();
    Outcome out = run_start(s);
    EXPECT_FALSE(out.started) << c.what;
    EXPECT_FALSE(out.tasks_spawned) << c.what;
    EXPECT_EQ(out.sid, c.sid) << c.what;
    EXPECT_EQ(s.host->stream_count(), c.streams) << c.what;
    for (std::size_t i = 0; i < s.host->stream_count(); ++i) EXPECT_TRUE(s.host->stream(i).dropped) << c.what;
    if (c.line) {
      EXPECT_TRUE(logged(mark, c.line)) << c.what;
    }
  }
}

std::unique_ptr<PreparedAudio> prepare_mic(const StartRig& s, const async::CancelToken& room_token) {
  CaptureOptions options;
  options.live = s.live;
  options.host = s.host;
  options.env = [] { return CaptureEnv{}; };
  return capture_starter_factory(options)(std::make_shared<AudioLevel>())->prepare("Mic", room_token);
}

// The room's first start, already waiting for the preparation when the
// room goes (`room_token` cancelled, the held step released).
asio::awaitable<void> room_goes_during_preparation(StartRig* s, std::unique_ptr<PreparedAudio> prepared,
                                                   async::CancelToken room_token, std::string step, bool* started) {
  ActiveRoom room(s->room, room_token);
  room.prepared_audio = std::move(prepared);
  CaptureOptions options;
  options.live = s->live;
  options.host = s->host;
  options.env = [] { return CaptureEnv{}; };
  std::optional<std::string> device = "Mic";
  auto level = std::make_shared<AudioLevel>();
  auto status = std::make_shared<LiveKitStatusCell>();
  std::shared_ptr<LiveKitPlatformHooks> hooks = s->hooks;
  auto start =
      start_audio_capture(std::move(level), room, std::move(device), std::move(status), std::move(hooks), options);
  auto ex = co_await asio::this_coro::executor;
  auto starting = async::spawn(ex, std::move(start), "capture start");
  // Queued behind the start's first run, which ends waiting for the preparation.
  co_await asio::post(ex, asio::use_awaitable);
  room_token.cancel();
  s->host->release(step);
  auto outcome = co_await starting.join();
  *started = outcome && *outcome;
}

// A stop during a join must not open the microphone afterwards: once the
// room token is cancelled the preparation takes no further step, a stream a
// step opened meanwhile is closed without playing, and the start waiting
// for the preparation opens nothing in its place.
TEST(CapturePreparation, TakesNoFurtherStepOnceItsRoomGoes) {
  struct Case {
    const char* step;  // the call the room goes during
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"refresh", {"refresh"}},
      {"probe", {"refresh"}},
      {"build", {"refresh", "build 0", "drop 0"}},
  };
  for (const auto& c : cases) {
    StartRig s;
    set_state(s, std::nullopt);
    s.host = device_with({SupportedInputConfig{SampleFormat::I16, 48000, 48000, 1}});
    s.host->hold(c.step);
    async::CancelToken room_token;
    auto prepared = prepare_mic(s, room_token);
    ASSERT_TRUE(s.host->wait_held(c.step)) << c.step;

    bool started = true;
    auto rt = async::SingleThreadRuntime::build();
    ASSERT_TRUE(rt);
    auto going = room_goes_during_preparation(&s, std::move(prepared), room_token, c.step, &started);
    ASSERT_TRUE((*rt)->block_on(std::move(going)));
    EXPECT_FALSE(started) << c.step;
    EXPECT_EQ(s.host->events(), c.events) << c.step;
    EXPECT_EQ(s.room->source_rate, 0u) << c.step;
  }
}

// A stream that already plays when the room goes is closed by the
// preparation itself, before the manager drops it or a start comes for it.
TEST(CapturePreparation, ClosesItsPlayingStreamAtOnceWhenItsRoomGoes) {
  StartRig s;
  s.host = device_with({SupportedInputConfig{SampleFormat::I16, 48000, 48000, 1}});
  async::CancelToken halt;
  async::CancelToken room_token = halt.child();
  auto prepared = prepare_mic(s, room_token);
  ASSERT_TRUE(s.host->wait_for_event("play 0"));
  halt.cancel();
  EXPECT_TRUE(s.host->wait_for_event("drop 0"));
  EXPECT_TRUE(s.host->stream(0).dropped);
  prepared.reset();
  EXPECT_EQ(s.host->events(), (std::vector<std::string>{"refresh", "build 0", "play 0", "drop 0"}));
}

}  // namespace
