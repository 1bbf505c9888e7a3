#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <functional>

#include "audio/input_supervisor.hpp"
#include "capture_doubles.hpp"
#include "platform/async/runtime.hpp"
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
using tl::audio::testing::run_local;
using tl::audio::testing::until;
using tl::audio_io::AudioIoError;
using tl::audio_io::SampleFormat;
using tl::test::FakeAudioHost;
using tl::test::FakeDevice;

constexpr char kRestartLine[] = "PortAudio input stream failed; restarting it";
constexpr char kRebuildFailedLine[] = "Rebuilding the PortAudio input stream failed: BackendSpecific(\"unplugged\")";

struct Rig {
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>(
      std::vector<FakeDevice>{FakeDevice{"mic", std::vector<tl::audio_io::SupportedInputConfig>{}, {}}}, 0);
  CaptureConfig config{CaptureDevice{0, true, "mic"}, SampleFormat::I16, 48000, 1, 1, true};
  async::CancelToken group;
  std::shared_ptr<CaptureRing> ring = std::make_shared<CaptureRing>(12000);
  std::shared_ptr<RingProducer> producer = std::make_shared<RingProducer>(ring);
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<LiveKitStatusCell> status = std::make_shared<LiveKitStatusCell>();
  std::shared_ptr<CountingHooks> hooks = std::make_shared<CountingHooks>();
  SupervisorTiming timing{20ms, 30ms};
  std::size_t mark = log_mark();

  InputSupervisorSetup setup() {
    auto built = build_stream_low_latency(*host, config, producer, running, CaptureEnv{});
    EXPECT_TRUE(built);
    EXPECT_TRUE((*built)->play());
    return InputSupervisorSetup{
        group, host, config, producer, running, std::move(*built), status, hooks, [] { return CaptureEnv{}; }, timing};
  }
};

std::size_t lines(std::size_t mark, const std::string& text) { return tl::audio::testing::logged_count(mark, text); }

asio::awaitable<void> supervise(Rig* rig, std::function<asio::awaitable<void>(Rig*)> scenario) {
  auto task = async::spawn(co_await asio::this_coro::executor, restart_input_stream(rig->setup()), "supervisor");
  auto run = scenario(rig);
  co_await std::move(run);
  rig->group.cancel();
  auto joined = task.join();
  auto ended = co_await std::move(joined);
  EXPECT_TRUE(ended.has_value());
}

asio::awaitable<void> fail_then_recover(Rig* rig) {
  auto reported = until([rig] { return rig->hooks->count() >= 3; });
  EXPECT_TRUE(co_await std::move(reported));
  rig->host->fail(0, AudioIoError::device_not_available("unplugged"));
  EXPECT_FALSE(rig->running->load());
  auto rebuilt = until([rig] { return rig->host->live_stream() == std::optional<std::size_t>(1); });
  EXPECT_TRUE(co_await std::move(rebuilt));
  // The new stream feeds the same ring.
  const std::int16_t samples[] = {4, 5, 6};
  EXPECT_TRUE(rig->host->deliver(1, samples));
}

TEST(InputSupervisor, ReportsStatusAndReplacesAFailedStream) {
  Rig rig;
  rig.status->update(*rig.hooks, [](LiveKitStatus& s) { s.room_name = "room-1"; });
  const auto mark = log_mark();
  ::testing::internal::CaptureStderr();
  run_local(supervise(&rig, fail_then_recover));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PortAudio input stream error: DeviceNotAvailable(\"unplugged\")\n"), std::string::npos) << err;
  EXPECT_TRUE(logged(mark, kRestartLine));
  EXPECT_TRUE(rig.running->load());
  // The replacement plays before the failed stream goes; both go at the end.
  EXPECT_EQ(rig.host->events(),
            (std::vector<std::string>{"build 0", "play 0", "build 1", "play 1", "drop 0", "drop 1"}));
  std::vector<std::int16_t> out(10);
  out.resize(rig.ring->take(out));
  EXPECT_EQ(out, (std::vector<std::int16_t>{4, 5, 6}));
  // Copies of the status, every watch period.
  auto seen = rig.hooks->seen();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.back().room_name, "room-1");
}

asio::awaitable<void> keeps_failing(Rig* rig) {
  rig->host->set_build_error(0, AudioIoError::backend("unplugged"));
  rig->host->fail(0, AudioIoError::device_not_available("unplugged"));
  auto retried = until([rig] { return lines(rig->mark, kRebuildFailedLine) >= 3; });
  EXPECT_TRUE(co_await std::move(retried));
}

TEST(InputSupervisor, RetriesWithoutEndUntilCancelled) {
  Rig rig;
  ::testing::internal::CaptureStderr();
  run_local(supervise(&rig, keeps_failing));
  ::testing::internal::GetCapturedStderr();
  const std::size_t restarts = lines(rig.mark, kRestartLine), failures = lines(rig.mark, kRebuildFailedLine);
  // One restart line and one failure line per attempt (restart_delay +
  // watch_period apart), and no other stream ever built.
  EXPECT_GE(restarts, 3u);
  EXPECT_GE(failures, restarts - 1);
  EXPECT_LE(failures, restarts);
  EXPECT_EQ(rig.host->stream_count(), 1u);
  EXPECT_TRUE(rig.host->stream(0).dropped);
}

asio::awaitable<void> cancelled_before_rebuild(Rig* rig) {
  rig->host->fail(0, AudioIoError::device_not_available("unplugged"));
  auto noticed = until([rig] { return lines(rig->mark, kRestartLine) >= 1; });
  EXPECT_TRUE(co_await std::move(noticed));
}

TEST(InputSupervisor, CancelDuringTheRestartDelayDropsTheStreamWithoutRebuild) {
  Rig rig;
  rig.timing.restart_delay = 1h;
  ::testing::internal::CaptureStderr();
  run_local(supervise(&rig, cancelled_before_rebuild));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig.host->events(), (std::vector<std::string>{"build 0", "play 0", "drop 0"}));
}

}  // namespace
