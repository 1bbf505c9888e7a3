#include "audio/capture_start.hpp"

#include <mutex>
#include <thread>
#include <variant>

#include "audio/capture_callbacks.hpp"
#include "audio/capture_return.hpp"
#include "audio/live_kit_manager.hpp"
#include "audio/stream_scope.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/async/one_shot.hpp"
#include "platform/async/spawn.hpp"

namespace asio = boost::asio;

namespace tl::audio {
namespace {

// The ring, its producer and the input stream built for a capture, playing.
struct CaptureStream {
  std::shared_ptr<CaptureRing> ring;
  std::shared_ptr<RingProducer> producer;
  std::shared_ptr<std::atomic<bool>> running;
  std::unique_ptr<audio_io::InputStream> stream;
};

// Built, not yet playing. The error is the line the capture start logs.
std::expected<CaptureStream, std::string> build_capture_stream(audio_io::AudioHost& host, const CaptureConfig& config,
                                                               const CaptureEnv& env) {
  CaptureStream s;
  s.ring = std::make_shared<CaptureRing>(std::size_t(config.input_channels) * (config.sample_rate / 4));
  s.producer = std::make_shared<RingProducer>(s.ring);
  s.running = std::make_shared<std::atomic<bool>>(true);
  auto built = build_stream_low_latency(host, config, s.producer, s.running, env);
  if (!built) return std::unexpected("Failed to build PortAudio input stream: " + built.error().debug());
  s.stream = std::move(*built);
  return s;
}

std::expected<void, std::string> play_built(CaptureStream& s) {
  if (auto played = s.stream->play(); !played)
    return std::unexpected("Failed to play stream: " + played.error().debug());
  return {};
}

std::expected<CaptureStream, std::string> play_capture_stream(audio_io::AudioHost& host, const CaptureConfig& config,
                                                              const CaptureEnv& env) {
  auto built = build_capture_stream(host, config, env);
  if (!built) return built;
  if (auto played = play_built(*built); !played) return std::unexpected(std::move(played.error()));
  return built;
}

CaptureConfig input_config(const CaptureDevice& device, const audio_io::InputConfig& picked) {
  CaptureConfig config;
  config.device = device;
  config.sample_format = picked.format;
  config.sample_rate = picked.sample_rate;
  config.input_channels = picked.channels;
  return config;
}

// The capture's first steps, on a thread of its own while the room
// connects, since each blocks in the audio library: the device list looked
// at again, the device found and its formats probed (the library keeps the
// answers for the capture start), and the input stream the start will want
// built and played, so that the microphone delivers by the time the track is
// published. Nothing is logged here: the start reports every step where it
// always did, and builds the stream itself when this one does not fit.
//
// A user who stops the agent during a join must not see the microphone open
// afterwards: once the room token is cancelled, or the preparation dropped,
// no further step runs (a probe opens the device too), a stream built or
// played in the meantime is closed as soon as that step returns, and a
// stream already playing is closed by this thread at once, whether or not
// the manager has got round to dropping the preparation.
class CapturePreparation final : public PreparedAudio {
 public:
  CapturePreparation(CaptureOptions options, std::optional<std::string> device, const async::CancelToken& room_token)
      : device_(device), over_(room_token.child()) {
    auto [done, finished] = async::OneShot<std::monostate>::create();
    finished_.emplace(std::move(finished));
    thread_ =
        std::thread([this, options = std::move(options), device = std::move(device), done = std::move(done)]() mutable {
          prepare(options, device);
          (void)done.send(std::monostate{});
          // Held until the start takes the stream, the room goes or the
          // preparation is dropped; then a stream nobody took is closed here.
          over_.wait_blocking();
          CaptureStream left;
          {
            std::lock_guard lock(mutex_);
            left = std::exchange(stream_, CaptureStream{});
          }
        });
  }
  ~CapturePreparation() override {
    over_.cancel();
    thread_.join();
  }

  const std::optional<std::string>& device() const { return device_; }
  asio::awaitable<void> finished() { (void)co_await finished_->recv(); }

  // After finished(): the playing stream, when it was built for `config` and
  // the room still stands.
  std::optional<CaptureStream> take_stream(const CaptureConfig& config) {
    std::optional<CaptureStream> taken;
    {
      std::lock_guard lock(mutex_);
      if (over_.is_cancelled() || !stream_.stream || config_.device.id != config.device.id ||
          config_.sample_format != config.sample_format || config_.sample_rate != config.sample_rate ||
          config_.input_channels != config.input_channels)
        return std::nullopt;
      taken = std::exchange(stream_, CaptureStream{});
    }
    // Nothing left to hold: the thread may end.
    over_.cancel();
    return taken;
  }

 private:
  void prepare(const CaptureOptions& options, const std::optional<std::string>& device) {
    audio_io::AudioHost& host = *options.host;
    if (over_.is_cancelled()) return;
    (void)host.refresh_devices();
    if (over_.is_cancelled()) return;
    auto found = find_capture_device(host, device);
    if (!found || over_.is_cancelled()) return;
    const CaptureEnv env = options.env();
    auto picked = pick_input_config(host, *found, env, false);
    if (!picked || publish_refusal(picked->sample_rate, picked->channels, true) || over_.is_cancelled()) return;
    const CaptureConfig config = input_config(*found, *picked);
    auto built = build_capture_stream(host, config, env);
    // Leaving drops a stream opened while the room went, unplayed or playing.
    if (!built || over_.is_cancelled()) return;
    if (!play_built(*built) || over_.is_cancelled()) return;
    std::lock_guard lock(mutex_);
    config_ = config;
    stream_ = std::move(*built);
  }

  std::optional<std::string> device_;
  // A child of the room token, cancelled also by the drop and by the start
  // taking the stream: the thread's signal that it has nothing to keep.
  async::CancelToken over_;
  std::optional<async::OneShot<std::monostate>::Receiver> finished_;
  // The preparation's thread fills and may close the stream while the start
  // takes it on the manager thread.
  std::mutex mutex_;
  CaptureConfig config_;
  CaptureStream stream_;
  std::thread thread_;
};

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

  std::unique_ptr<PreparedAudio> prepare(std::optional<std::string> device, async::CancelToken room_token) override {
    return std::make_unique<CapturePreparation>(options_, std::move(device), room_token);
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
  return FramePumpSetup{room.audio_tasks.token, room.room_token,       std::move(ring), std::move(sink),
                        config.sample_rate,     config.input_channels, config.mono,     std::move(level),
                        std::move(status),      std::move(hooks),      options.pump,    room.capture_lost};
}

InputSupervisorSetup supervisor_setup(const ActiveRoom& room, const CaptureConfig& config,
                                      std::shared_ptr<RingProducer> producer,
                                      std::shared_ptr<std::atomic<bool>> running,
                                      std::unique_ptr<audio_io::InputStream> stream,
                                      std::shared_ptr<LiveKitStatusCell> status,
                                      std::shared_ptr<LiveKitPlatformHooks> hooks, const CaptureOptions& options) {
  return InputSupervisorSetup{
      room.audio_tasks.token, options.host,      config,           std::move(producer), std::move(running),
      std::move(stream),      std::move(status), std::move(hooks), options.env,         options.supervisor};
}

}  // namespace

asio::awaitable<bool> start_audio_capture(std::shared_ptr<AudioLevel> level, ActiveRoom& room,
                                          std::optional<std::string> device, std::shared_ptr<LiveKitStatusCell> status,
                                          std::shared_ptr<LiveKitPlatformHooks> hooks, const CaptureOptions& options) {
  const async::CancelToken group = room.audio_tasks.token;
  if (group.is_cancelled()) co_return false;
  audio_io::AudioHost& host = *options.host;
  const CaptureEnv env = options.env();
  // Once per start: the preparation of the room's first start already
  // looked at the device list, for this very device.
  std::unique_ptr<PreparedAudio> prepared = std::move(room.prepared_audio);
  auto* preparation = dynamic_cast<CapturePreparation*>(prepared.get());
  if (preparation) co_await preparation->finished();
  // A preparation ends early when the room goes: the start must not probe
  // the device in its place.
  if (group.is_cancelled()) co_return false;
  if (!preparation || preparation->device() != device) (void)host.refresh_devices();

  auto found = resolve_capture_device(host, device);
  if (!found) co_return false;
  auto picked = pick_input_config(host, *found, env);
  if (!picked) co_return false;

  const core::AgentState before = co_await options.live->snapshot();
  CaptureConfig config = input_config(*found, *picked);
  config.mono = before.force_mono != false;
  if (auto refusal = publish_refusal(config.sample_rate, config.input_channels, config.mono)) {
    log::error(log::target::core_livekit, "Cannot publish audio: {}", *refusal);
    co_return false;
  }
  config.output_channels = config.mono ? 1u : config.input_channels;
  log::info(log::target::core_livekit, "Audio pipeline starting @ {} Hz, device ch: {}, {} output", config.sample_rate,
            config.input_channels, config.mono ? "mono" : "multi-channel");

  // The room may have been given up while the devices were looked at.
  if (group.is_cancelled()) co_return false;
  auto source = rtc::AudioSource::create(config.sample_rate, config.output_channels, 20);
  std::string track_name = "audio";
  auto publishing = room.room->publish_audio_track(std::move(track_name), source);
  RoomResult<std::string> published = co_await std::move(publishing);
  if (!published) {
    log::error(log::target::core_livekit, "Failed to publish track: {}", published.error().text());
    co_return false;
  }
  room.published_sid = *published;

  if (group.is_cancelled()) co_return false;
  const core::AgentState after = co_await options.live->snapshot();
  if (!streaming_allowed(after)) co_return false;
  if (room.lease) {
    const bool current = co_await StreamScope::lease_matches_current_state(*options.live, &*room.lease);
    if (!current) co_return false;
  }

  std::optional<CaptureStream> ready;
  if (preparation && preparation->device() == device) ready = preparation->take_stream(config);
  if (!ready) {
    // The preparation keeps its stream from a room that went meanwhile; the
    // start must not open one in its place.
    if (group.is_cancelled()) co_return false;
    auto playing = play_capture_stream(host, config, env);
    if (!playing) {
      log::error(log::target::core_livekit, "{}", playing.error());
      co_return false;
    }
    ready = std::move(*playing);
  }
  // A prepared stream is already playing: what it captured so far the pump
  // drains at its start.
  auto& [ring, producer, running, stream] = *ready;

  room.capture = config;
  auto ex = co_await asio::this_coro::executor;
  room.audio_tasks.supervisor = room.tasks(ex).spawn_joinable(
      "input supervisor", restart_input_stream(supervisor_setup(room, config, producer, running, std::move(stream),
                                                                status, hooks, options)));
  room.audio_tasks.pump = room.tasks(ex).spawn_joinable(
      "frame pump",
      run_frame_pump(pump_setup(room, ring, options.make_sink(source), config, level, status, hooks, options)));
  co_return true;
}

AudioStarterFactory capture_starter_factory(CaptureOptions options) {
  return [options = std::move(options)](std::shared_ptr<AudioLevel> level) -> std::unique_ptr<AudioStarter> {
    return std::make_unique<CaptureStarter>(std::move(level), options);
  };
}

}  // namespace tl::audio
