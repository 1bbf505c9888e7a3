#include "audio/capture_return.hpp"

#include <atomic>
#include <memory>
#include <vector>

#include "audio/capture_ring.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/timer.hpp"

namespace asio = boost::asio;

namespace tl::audio {
namespace {
constexpr auto kPoll = std::chrono::milliseconds(20);

// Whether one trial stream delivers a frame (20 ms) of audio within three
// seconds: a sound server that just came back takes a moment to start it.
asio::awaitable<bool> delivers(audio_io::AudioHost& host, const CaptureConfig& capture, const CaptureEnv& env) {
  const std::size_t wanted = std::size_t(capture.input_channels) * (capture.sample_rate / 50);
  auto ring = std::make_shared<CaptureRing>(std::size_t(capture.input_channels) * (capture.sample_rate / 4));
  auto producer = std::make_shared<RingProducer>(ring);
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto built = build_stream_low_latency(host, capture, producer, running, env);
  if (!built) {
    log::debug(log::target::core_audio_capture, "microphone still unavailable: {}", built.error().debug());
    co_return false;
  }
  std::unique_ptr<audio_io::InputStream> stream = std::move(*built);
  if (auto played = stream->play(); !played) {
    log::debug(log::target::core_audio_capture, "microphone still unavailable: {}", played.error().debug());
    co_return false;
  }
  std::vector<std::int16_t> scratch(4096);
  std::size_t got = 0;
  for (int i = 0; i < 150 && running->load(); ++i) {
    co_await async::sleep(kPoll);
    for (std::size_t n; (n = ring->take(scratch)) > 0;) got += n;
    if (got >= wanted) co_return true;
  }
  co_return false;
}

}  // namespace

asio::awaitable<void> wait_for_capture_return(audio_io::AudioHost& host, CaptureConfig capture_in,
                                              std::function<CaptureEnv()> env_in, SupervisorTiming timing) {
  // Moved out at once: GCC 12 may destroy by-value coroutine parameters twice.
  const CaptureConfig capture(std::move(capture_in));
  const std::function<CaptureEnv()> env(std::move(env_in));
  for (;;) {
    const CaptureEnv now = env();
    if (co_await delivers(host, capture, now)) co_return;
    co_await async::sleep(timing.restart_delay + timing.watch_period);
  }
}

}  // namespace tl::audio
