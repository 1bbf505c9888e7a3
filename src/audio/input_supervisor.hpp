#pragma once
// The input stream's keeper. The stream's error callback only clears the
// running flag (and says so on stderr); the supervisor, a local task on the
// LiveKit manager thread, owns the stream: it reports the status to the
// platform hooks while the stream runs, rebuilds a failed stream on the same
// device with the same format for as long as it takes, and drops the stream
// when the room's audio tasks are cancelled.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "audio/capture_config.hpp"
#include "audio/capture_ring.hpp"
#include "audio/live_kit_platform_hooks.hpp"
#include "audio/live_kit_status.hpp"
#include "platform/async/cancel_token.hpp"
#include "platform/audio_io/audio_host.hpp"

namespace tl::audio {

struct SupervisorTiming {
  std::chrono::steady_clock::duration watch_period = std::chrono::milliseconds(200);
  std::chrono::steady_clock::duration restart_delay = std::chrono::milliseconds(300);
};

// The stream's error callback: one line on stderr naming PortAudio, then the
// running flag goes false. Runs on the library's threads.
void report_capture_stream_error(std::atomic<bool>& running, const audio_io::AudioIoError& error);

// Builds (without playing) an input stream for `config`'s device, rate,
// channels and format with the data callback of that format writing through
// `producer`, and the error callback over `running`. The buffer size and the
// I32 conversion are read from `env`.
audio_io::IoResult<std::unique_ptr<audio_io::InputStream>> build_stream_low_latency(
    audio_io::AudioHost& host, const CaptureConfig& config, std::shared_ptr<RingProducer> producer,
    std::shared_ptr<std::atomic<bool>> running, const CaptureEnv& env);

struct InputSupervisorSetup {
  async::CancelToken group_token;
  std::shared_ptr<audio_io::AudioHost> host;
  CaptureConfig config;
  std::shared_ptr<RingProducer> producer;
  std::shared_ptr<std::atomic<bool>> running;
  std::unique_ptr<audio_io::InputStream> stream;  // playing; this task's alone
  std::shared_ptr<LiveKitStatusCell> status;
  std::shared_ptr<LiveKitPlatformHooks> hooks;
  // Read again for every rebuild, as the capture start read it.
  std::function<CaptureEnv()> env = &CaptureEnv::from_process;
  SupervisorTiming timing;
};

// Ends, dropping the stream, when the group token is cancelled or the task is
// aborted.
boost::asio::awaitable<void> restart_input_stream(InputSupervisorSetup setup);

}  // namespace tl::audio
