// Capture benchmark: a counter at 48 kHz mono plays into the private
// PulseAudio server's null sink, paced by the sink's clock, for the whole
// run; PortAudio captures the sink's monitor; the
// data callbacks and the frame pump run as in the agent, and the frames go to
// a sink that records when each was handed on. Reports the latency from the
// data callback that delivered a frame's samples to the frame's hand-over
// (p50, p99), the CPU of capture plus pump, and every sample lost on the way
// (ring overflow or a skipped push shows as a gap in the counter).
//
//   bench/capture_bench [SECONDS]
#include <sys/resource.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/capture_config.hpp"
#include "audio/frame_pump.hpp"
#include "audio/input_supervisor.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/audio_io/port_audio_host.hpp"
#include "support/pulse_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace tl;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
std::uint16_t counter(std::int16_t v) { return static_cast<std::uint16_t>(v + 32768); }

// Written by one thread each, read after the run.
struct Buffers {
  struct Entry {
    std::int64_t t;
    std::uint16_t first;
    std::uint32_t frames;
  };
  std::vector<Entry> entries = std::vector<Entry>(200000);
  std::atomic<std::size_t> count{0};
};

// Forwards to PortAudio and notes when each I16 buffer arrived.
class TimingHost final : public audio_io::AudioHost {
 public:
  TimingHost(std::shared_ptr<audio_io::AudioHost> inner, Buffers* buffers)
      : inner_(std::move(inner)), buffers_(buffers) {}
  std::optional<audio_io::DeviceId> default_input_device() override { return inner_->default_input_device(); }
  audio_io::IoResult<std::vector<audio_io::DeviceId>> input_devices() override { return inner_->input_devices(); }
  std::optional<std::string> device_name(audio_io::DeviceId d) override { return inner_->device_name(d); }
  audio_io::IoResult<std::vector<audio_io::SupportedInputConfig>> supported_input_configs(
      audio_io::DeviceId d) override {
    return inner_->supported_input_configs(d);
  }
  audio_io::IoResult<audio_io::InputConfig> default_input_config(audio_io::DeviceId d) override {
    return inner_->default_input_config(d);
  }
  audio_io::IoResult<std::unique_ptr<audio_io::InputStream>> build_input_stream(
      audio_io::DeviceId d, const audio_io::StreamConfig& c, audio_io::DataCallback data,
      audio_io::ErrorCallback error) override {
    auto* fn = std::get_if<std::function<void(std::span<const std::int16_t>)>>(&data);
    if (fn == nullptr) return inner_->build_input_stream(d, c, std::move(data), std::move(error));
    auto wrapped = [inner = std::move(*fn), b = buffers_, ch = c.channels](std::span<const std::int16_t> s) {
      std::size_t i = b->count.load(std::memory_order_relaxed);
      if (i < b->entries.size() && !s.empty()) {
        b->entries[i] = {now_ns(), counter(s[0]), static_cast<std::uint32_t>(s.size() / ch)};
        b->count.store(i + 1, std::memory_order_release);
      }
      inner(s);
    };
    return inner_->build_input_stream(d, c, std::function<void(std::span<const std::int16_t>)>(std::move(wrapped)),
                                      std::move(error));
  }

 private:
  std::shared_ptr<audio_io::AudioHost> inner_;
  Buffers* buffers_;
};

struct Handed {
  std::int64_t t;
  std::uint16_t first, last;
};

class TimedSink final : public audio::FrameSink {
 public:
  asio::awaitable<Result<>> capture_frame(const rtc::AudioFrame& f) override {
    std::uint16_t expect = counter(f.data[0]);
    for (std::int16_t s : f.data) {
      if (counter(s) != expect) {
        ++gaps_inside;
        expect = counter(s);
      }
      ++expect;
    }
    frames.push_back({now_ns(), counter(f.data.front()), counter(f.data.back())});
    co_return Result<>{};
  }
  std::vector<Handed> frames;
  std::size_t gaps_inside = 0;
};

struct NoHooks final : audio::LiveKitPlatformHooks {
  void on_status_changed(const audio::LiveKitStatus&) override {}
  asio::awaitable<Result<>> check_microphone_permission() override { co_return Result<>{}; }
};

asio::awaitable<void> run_capture(audio::FramePumpSetup pump_setup, audio::InputSupervisorSetup keeper, int seconds) {
  async::CancelToken group = pump_setup.group_token;
  auto ex = co_await asio::this_coro::executor;
  auto supervisor = async::spawn(ex, audio::restart_input_stream(std::move(keeper)), "input supervisor");
  auto pump = async::spawn(ex, audio::run_frame_pump(std::move(pump_setup)), "pump");
  co_await async::sleep(std::chrono::seconds(seconds));
  group.cancel();
  auto pumped = pump.join();
  co_await std::move(pumped);
  auto kept = supervisor.join();
  co_await std::move(kept);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5))];
}

// The latest buffer noted before `t` whose counters hold `value`.
const Buffers::Entry* buffer_holding(const Buffers& b, std::size_t n, std::int64_t t, std::uint16_t value) {
  for (std::size_t i = n; i-- > 0;) {
    const auto& e = b.entries[i];
    if (e.t > t) continue;
    if (static_cast<std::uint16_t>(value - e.first) < e.frames) return &e;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  test::PulseFixture pulse;
  // The whole 16-bit range: the gaps are found by 16-bit wrap-around.
  if (!pulse.start_player("ramp", seconds + 10, 1.0)) {
    std::fprintf(stderr, "cannot play the counter\n");
    return 1;
  }

  Buffers buffers;
  auto host = std::make_shared<TimingHost>(audio_io::make_port_audio_host(), &buffers);
  auto device = audio::resolve_capture_device(*host, std::string("test_monitor"));
  if (!device) return 1;
  const audio::CaptureEnv env = audio::CaptureEnv::from_process();
  auto picked = audio::pick_input_config(*host, *device, env);
  if (!picked) return 1;
  audio::CaptureConfig config{*device, picked->format, picked->sample_rate, picked->channels, 1, true};
  auto ring = std::make_shared<audio::CaptureRing>(std::size_t(config.input_channels) * (config.sample_rate / 4));
  auto producer = std::make_shared<audio::RingProducer>(ring);
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto stream = audio::build_stream_low_latency(*host, config, producer, running, env);
  if (!stream || !(*stream)->play()) {
    std::fprintf(stderr, "cannot capture\n");
    return 1;
  }

  auto sink = std::make_shared<TimedSink>();
  async::CancelToken room;
  async::CancelToken group = room.child();
  auto status = std::make_shared<audio::LiveKitStatusCell>();
  auto hooks = std::make_shared<NoHooks>();
  audio::FramePumpSetup setup{group,
                              room,
                              ring,
                              sink,
                              config.sample_rate,
                              config.input_channels,
                              true,
                              std::make_shared<audio::AudioLevel>(),
                              status,
                              hooks,
                              audio::FramePumpTiming{}};
  audio::InputSupervisorSetup keeper{group,
                                     host,
                                     config,
                                     producer,
                                     running,
                                     std::move(*stream),
                                     status,
                                     hooks,
                                     &audio::CaptureEnv::from_process,
                                     audio::SupervisorTiming{}};
  auto rt = async::SingleThreadRuntime::build();
  if (!rt) return 1;
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto ran = (*rt)->block_on(run_capture(std::move(setup), std::move(keeper), seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  pulse.stop_writer();
  if (!ran) return 1;

  const std::size_t n = buffers.count.load(std::memory_order_acquire);
  std::vector<double> first_ms, last_ms;
  std::size_t gaps_between = 0, lost = 0;
  for (std::size_t i = 0; i < sink->frames.size(); ++i) {
    const Handed& f = sink->frames[i];
    if (i > 0) {
      const std::uint16_t expected = static_cast<std::uint16_t>(sink->frames[i - 1].last + 1);
      if (f.first != expected) {
        ++gaps_between;
        lost += static_cast<std::uint16_t>(f.first - expected);
      }
    }
    if (const auto* b = buffer_holding(buffers, n, f.t, f.first)) first_ms.push_back(double(f.t - b->t) / 1e6);
    if (const auto* b = buffer_holding(buffers, n, f.t, f.last)) last_ms.push_back(double(f.t - b->t) / 1e6);
  }
  std::printf("frames handed on: %zu in %.1f s (%.1f/s); callbacks: %zu\n", sink->frames.size(), wall,
              double(sink->frames.size()) / wall, n);
  std::printf("latency, callback of the frame's first samples -> hand-over: p50 %.2f ms, p99 %.2f ms\n",
              percentile(first_ms, 0.5), percentile(first_ms, 0.99));
  std::printf("latency, callback of the frame's last samples -> hand-over (the pump's own): p50 %.3f ms, p99 %.3f ms\n",
              percentile(last_ms, 0.5), percentile(last_ms, 0.99));
  std::printf("CPU of capture plus pump: %.2f %% of one core\n", 100.0 * cpu / wall);
  std::printf("drops: %zu gaps between frames (%zu samples lost), %zu inside frames; room audio ended: %s\n",
              gaps_between, lost, sink->gaps_inside, room.is_cancelled() ? "yes" : "no");
  return 0;
}
