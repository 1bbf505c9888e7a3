#include "audio/capture_start.hpp"

#include "audio/capture_callbacks.hpp"
#include "audio/capture_return.hpp"
#include "audio/live_kit_manager.hpp"
#include "audio/stream_scope.hpp"
#include "base/log.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/async/spawn.hpp"

namespace asio = boost::asio;

namespace tl::audio {
namespace {

constexpr char kLiveKitTarget[] = "src_core::managers::livekit";

class CaptureStarter final : public AudioStarter {
 public:
  CaptureStarter(std::shared_ptr<AudioLevel> level, CaptureOptions options)
      : level_(std::move(level)), options_(std::move(options)) {}

  asio::awaitable<bool> start(ActiveRoom& room, std::optional<std::string> device,
                              std::shared_ptr<LiveKitStatusCell> status,
                              std::shared_ptr<LiveKitPlatformHooks> hooks) override {
    std::optional<std::string> chosen(std::move(device));
    std::shared_ptr<LiveKitStatusCell> cell(std::move(status));
    std::shared_ptr<LiveKitPlatformHooks> platform(std::move(hooks));
    co_return co_await start_audio_capture(level_, room, std::move(chosen), std::move(cell), std::move(platform),
                                           options_);
  }

  asio::awaitable<void> wait_for_capture(CaptureConfig capture) override {
    CaptureConfig opened(std::move(capture));
    co_await wait_for_capture_return(*options_.host, std::move(opened), options_.env, options_.supervisor);
  }

 private:
  std::shared_ptr<AudioLevel> level_;
  CaptureOptions options_;
};

// A plain function: GCC 12 destroys aggregates built inside a coroutine twice.
FramePumpSetup pump_setup(const ActiveRoom& room, std::shared_ptr<CaptureRing> ring, std::shared_ptr<FrameSink> sink,
                          const CaptureConfig& config, std::shared_ptr<AudioLevel> level,
                          std::shared_ptr<LiveKitStatusCell> status, std::shared_ptr<LiveKitPlatformHooks> hooks,
                          const CaptureOptions& options) {
  return FramePumpSetup{room.audio_tasks.token, room.room_token, std::move(ring), std::move(sink),
                        config.sample_rate,     config.input_channels, config.mono, std::move(level),
                        std::move(status),      std::move(hooks),      options.pump, room.capture_lost};
}

InputSupervisorSetup supervisor_setup(const ActiveRoom& room, const CaptureConfig& config,
                                      std::shared_ptr<RingProducer> producer,
                                      std::shared_ptr<std::atomic<bool>> running,
                                      std::unique_ptr<audio_io::InputStream> stream,
                                      std::shared_ptr<LiveKitStatusCell> status,
                                      std::shared_ptr<LiveKitPlatformHooks> hooks, const CaptureOptions& options) {
  return InputSupervisorSetup{room.audio_tasks.token, options.host,      config,       std::move(producer),
                              std::move(running),     std::move(stream), std::move(status), std::move(hooks),
                              options.env,            options.supervisor};
}

}  // namespace

TrackPublishOptions microphone_publish_options(std::uint32_t output_channels) {
  TrackPublishOptions o;
  o.audio_encoding = AudioEncoding{output_channels == 1 ? 48000u : 64000u};
  o.dtx = output_channels == 1;
  o.red = true;
  o.source = TrackSource::microphone;
  return o;
}

asio::awaitable<bool> start_audio_capture(std::shared_ptr<AudioLevel> level, ActiveRoom& room,
                                          std::optional<std::string> device,
                                          std::shared_ptr<LiveKitStatusCell> status,
                                          std::shared_ptr<LiveKitPlatformHooks> hooks,
                                          const CaptureOptions& options) {
  const async::CancelToken group = room.audio_tasks.token;
  if (group.is_cancelled()) co_return false;
  audio_io::AudioHost& host = *options.host;
  const CaptureEnv env = options.env();

  auto found = resolve_capture_device(host, device);
  if (!found) co_return false;
  auto picked = pick_input_config(host, *found, env);
  if (!picked) co_return false;

  const core::AgentState before = co_await core::agent_state_snapshot();
  CaptureConfig config;
  config.device = *found;
  config.sample_format = picked->format;
  config.sample_rate = picked->sample_rate;
  config.input_channels = picked->channels;
  config.mono = before.force_mono != false;
  if (auto refusal = publish_refusal(config.sample_rate, config.input_channels, config.mono)) {
    log::error(kLiveKitTarget, "Cannot publish audio: {}", *refusal);
    co_return false;
  }
  config.output_channels = config.mono ? 1u : config.input_channels;
  log::info(kLiveKitTarget, "Audio pipeline starting @ {} Hz, device ch: {}, {} output", config.sample_rate,
            config.input_channels, config.mono ? "mono" : "multi-channel");

  // The room may have been given up while the devices were looked at.
  if (group.is_cancelled()) co_return false;
  auto source = rtc::AudioSource::create(config.sample_rate, config.output_channels, 20);
  std::string track_name = "audio";
  TrackPublishOptions publish_options = microphone_publish_options(config.output_channels);
  auto publishing = room.room->publish_audio_track(std::move(track_name), source, publish_options);
  RoomResult<std::string> published = co_await std::move(publishing);
  if (!published) {
    log::error(kLiveKitTarget, "Failed to publish track: {}", published.error());
    co_return false;
  }
  room.published_sid = *published;

  if (group.is_cancelled()) co_return false;
  const core::AgentState after = co_await core::agent_state_snapshot();
  if (!streaming_allowed(after)) co_return false;
  if (room.lease) {
    const bool current = co_await StreamScope::lease_matches_current_state(&*room.lease);
    if (!current) co_return false;
  }

  auto ring = std::make_shared<CaptureRing>(std::size_t(config.input_channels) * (config.sample_rate / 4));
  auto producer = std::make_shared<RingProducer>(ring);
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto built = build_stream_low_latency(host, config, producer, running, env);
  if (!built) {
    log::error(kLiveKitTarget, "Failed to build PortAudio input stream: {}", built.error().debug());
    co_return false;
  }
  std::unique_ptr<audio_io::InputStream> stream = std::move(*built);
  if (auto played = stream->play(); !played) {
    log::error(kLiveKitTarget, "Failed to play stream: {}", played.error().debug());
    co_return false;
  }

  room.capture = config;
  auto ex = co_await asio::this_coro::executor;
  room.audio_tasks.supervisor = async::spawn(
      ex, restart_input_stream(supervisor_setup(room, config, producer, running, std::move(stream), status, hooks,
                                                options)),
      "input supervisor");
  room.audio_tasks.pump = async::spawn(
      ex, run_frame_pump(pump_setup(room, ring, options.make_sink(source), config, level, status, hooks, options)),
      "frame pump");
  co_return true;
}

AudioStarterFactory capture_starter_factory(CaptureOptions options) {
  return [options = std::move(options)](std::shared_ptr<AudioLevel> level) -> std::unique_ptr<AudioStarter> {
    return std::make_unique<CaptureStarter>(std::move(level), options);
  };
}

}  // namespace tl::audio
