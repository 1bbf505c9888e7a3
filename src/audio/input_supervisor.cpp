#include "audio/input_supervisor.hpp"

#include <unistd.h>

#include <string>

#include "audio/capture_callbacks.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/race.hpp"
#include "platform/async/timer.hpp"

namespace asio = boost::asio;

namespace tl::audio {
namespace {

// True when the group was cancelled before `d` passed.
asio::awaitable<bool> cancelled_within(const async::CancelToken& group, async::Clock::duration d) {
  auto stop = group.cancelled();
  auto pause = async::sleep(d);
  auto first = async::race(std::move(stop), std::move(pause));
  auto which = co_await std::move(first);
  co_return which.index() == 0 || group.is_cancelled();
}

}  // namespace

void report_capture_stream_error(std::atomic<bool>& running, const audio_io::AudioIoError& error) {
  const std::string line = "PortAudio input stream error: " + error.debug() + "\n";
  // One write, no stdio lock: this runs on the library's thread.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  running.store(false);
}

audio_io::IoResult<std::unique_ptr<audio_io::InputStream>> build_stream_low_latency(
    audio_io::AudioHost& host, const CaptureConfig& config, std::shared_ptr<RingProducer> producer,
    std::shared_ptr<std::atomic<bool>> running, const CaptureEnv& env) {
  const std::uint32_t frames = choose_buffer_frames(config.sample_rate, config.device.name.value_or(""), env);
  log::debug(log::target::core_audio_capture,
             "build_stream_low_latency: device='{}', sample_format={}, sample_rate={}, channels={}, "
             "buffer_frames_request=Fixed({})",
             config.device.name ? "Some(\"" + *config.device.name + "\")" : std::string("None"),
             audio_io::sample_format_name(config.sample_format), config.sample_rate, config.input_channels, frames);
  auto data = make_capture_callback(config.sample_format, std::move(producer), env.i32_conversion);
  if (!data) {
    return std::unexpected(audio_io::AudioIoError::unsupported(
        std::string("no capture for ") + audio_io::sample_format_name(config.sample_format) + " samples"));
  }
  audio_io::ErrorCallback on_error = [running](const audio_io::AudioIoError& e) {
    report_capture_stream_error(*running, e);
  };
  return host.build_input_stream(config.device.id,
                                 audio_io::StreamConfig{config.input_channels, config.sample_rate, frames},
                                 std::move(*data), std::move(on_error));
}

asio::awaitable<void> restart_input_stream(InputSupervisorSetup given) {
  // Taken out of the parameter at once: GCC 12 may destroy a coroutine's
  // by-value parameter a second time, which is harmless only once emptied.
  InputSupervisorSetup s(std::move(given));
  while (!s.group_token.is_cancelled()) {
    if (!s.running->load()) {
      log::error(log::target::core_livekit, "PortAudio input stream failed; restarting it");
      if (co_await cancelled_within(s.group_token, s.timing.restart_delay)) break;
      auto built = build_stream_low_latency(*s.host, s.config, s.producer, s.running, s.env());
      if (!built) {
        log::error(log::target::core_livekit, "Rebuilding the PortAudio input stream failed: {}",
                   built.error().debug());
      } else if (auto played = (*built)->play(); !played) {
        log::error(log::target::core_livekit, "Restarting the PortAudio input stream failed: {}",
                   played.error().debug());
      } else {
        // The failed stream goes only now, after its successor plays.
        s.stream = std::move(*built);
        s.running->store(true);
      }
    }
    if (co_await cancelled_within(s.group_token, s.timing.watch_period)) break;
    const LiveKitStatus copy = s.status->get();
    s.hooks->on_status_changed(copy);
  }
  s.stream.reset();
}

}  // namespace tl::audio
