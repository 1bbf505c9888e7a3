#include "platform/audio_io/port_audio_host.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <link.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace tl::audio_io {
namespace {

using SteadyClock = std::chrono::steady_clock;

// PortAudio keeps process-wide state and is not thread-safe; this is the one
// lock around every call into it, and the count that says whether its device
// list may be rebuilt. Who uses the library at all is counted by the
// process's libraries (each host holds a use).
struct Library {
  std::mutex lock;
  bool initialized = false;
  int open_streams = 0;
  // Probing a configuration opens the device; the answers hold as long as
  // the device list they were asked of.
  std::map<DeviceId, std::vector<SupportedInputConfig>> probed;
  // ALSA plugin modules we hold a reference on, never dropped.
  std::set<std::string> kept_modules;
};

Library& library() {
  // Never destroyed: a stream released during static destruction still needs it.
  static Library* lib = new Library;
  return *lib;
}

// Pa_Initialize probes every ALSA plugin device and the JACK server, and a
// machine without them answers with dozens of lines about what is missing.
// ALSA and libjack (which PortAudio links) both take a handler for those
// lines; they go to the debug log instead of stderr.
void alsa_line(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  if (!log::enabled(log::Level::debug, log::target::core_audio_capture) || fmt == nullptr) return;
  char text[512];
  va_list args;
  va_start(args, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof text, fmt, args);
#pragma GCC diagnostic pop
  va_end(args);
  log::debug(log::target::core_audio_capture, "ALSA lib {}:{}:({}) {}{}{}", file ? file : "?", line,
             function ? function : "?", text, err != 0 ? ": " : "", err != 0 ? snd_strerror(err) : "");
}

void jack_line(const char* text) {
  if (text != nullptr) log::debug(log::target::core_audio_capture, "JACK: {}", text);
}

void route_library_noise() {
  snd_lib_error_set_handler(&alsa_line);
  using SetHandler = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<SetHandler>(dlsym(RTLD_DEFAULT, name))) set(&jack_line);
  }
}

// The JACK plugin names its client after the program, the stream's
// direction, the process id and a count, in at most 31 characters, and prints
// a warning straight to stderr, past ALSA's handler, at every open where that
// name had to be cut (the test build's name with a five-digit pid is enough).
// A JACK device without a client name of its own gets one that fits: the
// program's name, cut, and the process id. JACK makes a name in use unique.
std::string jack_client_name() {
  const std::string pid = std::to_string(::getpid());
  const std::string program = program_invocation_short_name != nullptr ? program_invocation_short_name : "";
  return program.substr(0, 31 - 1 - pid.size()) + "." + pid;
}

bool is_jack_without_client_name(snd_config_t* pcm) {
  snd_config_t* node = nullptr;
  const char* type = nullptr;
  if (snd_config_get_type(pcm) != SND_CONFIG_TYPE_COMPOUND) return false;
  if (snd_config_search(pcm, "type", &node) < 0 || snd_config_get_string(node, &type) < 0 || type == nullptr)
    return false;
  return std::strcmp(type, "jack") == 0 && snd_config_search(pcm, "name", &node) < 0;
}

// In this process's copy of the ALSA configuration, which PortAudio lists
// from; the files stay as they are. Every device stays listed.
void name_jack_clients() {
  if (snd_config_update() < 0 || snd_config == nullptr) return;
  snd_config_t* pcms = nullptr;
  if (snd_config_search(snd_config, "pcm", &pcms) < 0) return;
  const std::string name = jack_client_name();
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, pcms) {
    snd_config_t* pcm = snd_config_iterator_entry(i);
    if (!is_jack_without_client_name(pcm)) continue;
    snd_config_t* leaf = nullptr;
    if (snd_config_imake_string(&leaf, "name", name.c_str()) < 0) continue;
    if (snd_config_add(pcm, leaf) < 0) snd_config_delete(leaf);
  }
}

int note_alsa_module(dl_phdr_info* info, std::size_t, void* found) {
  const std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (path.find("/libasound_module_") != std::string_view::npos)
    static_cast<std::vector<std::string>*>(found)->emplace_back(path);
  return 0;
}

// Pa_Terminate frees ALSA's configuration, and with it ALSA's references on
// the plugin modules that Pa_Initialize loaded to probe every device; the
// next Pa_Initialize loads them again. Some of them, or the libraries they
// bring (the A52 encoder brings libavcodec and its codecs), allocate in
// their constructors and keep that memory only in their own globals, which
// the unload loses: every device listing leaked about 12 kB. A reference of
// ours keeps a module loaded once it has been, so each is loaded and
// initialised once per process. Under the library lock, after Pa_Initialize.
void keep_alsa_modules_loaded(Library& lib) {
  std::vector<std::string> loaded;
  dl_iterate_phdr(&note_alsa_module, &loaded);
  for (const std::string& path : loaded) {
    if (lib.kept_modules.contains(path)) continue;
    // Only takes a reference on what is loaded already; never closed.
    if (dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD) != nullptr) lib.kept_modules.insert(path);
  }
}

// Under the library lock.
IoResult<> ensure_initialized(Library& lib) {
  if (lib.initialized) return {};
  name_jack_clients();
  lib.probed.clear();
  if (PaError e = Pa_Initialize(); e != paNoError) return std::unexpected(AudioIoError::backend(Pa_GetErrorText(e)));
  lib.initialized = true;
  keep_alsa_modules_loaded(lib);
  return {};
}

// PortAudio freezes its device list at Pa_Initialize; starting it again is the
// only way to see devices that came or went, and is allowed only while no
// stream of the process is open. Under the library lock.
IoResult<> refresh_device_list(Library& lib) {
  if (lib.initialized && lib.open_streams == 0) {
    Pa_Terminate();
    lib.initialized = false;
  }
  return ensure_initialized(lib);
}

Result<> begin_port_audio() {
  route_library_noise();
  return {};
}

void end_port_audio() {
  Library& lib = library();
  std::lock_guard g(lib.lock);
  if (lib.initialized && lib.open_streams == 0) {
    Pa_Terminate();
    lib.initialized = false;
  }
}

// PortAudio as a process library: begun with the first host, ended with the
// last. Pa_Initialize itself waits for the first question about devices: it
// probes every card, and its device list is frozen from then on.
const LibraryDriver& port_audio_library() {
  static const auto* driver =
      new LibraryDriver{tl::Library::port_audio, "PortAudio", &begin_port_audio, &end_port_audio, {}};
  return *driver;
}

AudioIoError from_pa_error(PaError e) {
  std::string text = Pa_GetErrorText(e);
  switch (e) {
    case paInvalidChannelCount:
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
    case paBadIODeviceCombination:
    case paIncompatibleHostApiSpecificStreamInfo: return AudioIoError::unsupported(std::move(text));
    case paInvalidDevice:
    case paDeviceUnavailable: return AudioIoError::device_not_available(std::move(text));
    default: return AudioIoError::backend(std::move(text));
  }
}

// Under the library lock, initialised.
const PaDeviceInfo* input_device_info(DeviceId device) {
  if (device >= static_cast<DeviceId>(std::max(Pa_GetDeviceCount(), 0))) return nullptr;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device));
  return info != nullptr && info->maxInputChannels > 0 ? info : nullptr;
}

// ALSA plugin devices ("pulse", "default") claim 32 input channels or more.
std::uint16_t capture_channels(const PaDeviceInfo& info) {
  return static_cast<std::uint16_t>(std::min(info.maxInputChannels, 2));
}

std::uint32_t default_rate(const PaDeviceInfo& info) {
  return static_cast<std::uint32_t>(std::lround(info.defaultSampleRate));
}

PaSampleFormat pa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return paInt16;
    case SampleFormat::I32: return paInt32;
    case SampleFormat::F32: return paFloat32;
    default: return 0;
  }
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// What PortAudio's stream thread and the watchdog share with one stream.
struct StreamContext {
  DataCallback data;
  ErrorCallback error;
  std::uint16_t channels = 0;
  std::atomic<std::int64_t> last_data_ns{0};
};

template <class S>
void deliver(const std::function<void(std::span<const S>)>& fn, const void* input, std::size_t count) {
  fn(std::span<const S>(static_cast<const S*>(input), count));
}

int on_audio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
             void* user) {
  auto* ctx = static_cast<StreamContext*>(user);
  ctx->last_data_ns.store(now_ns(), std::memory_order_relaxed);
  if (input == nullptr || frames == 0) return paContinue;
  const std::size_t count = static_cast<std::size_t>(frames) * ctx->channels;
  try {
    std::visit([&](const auto& fn) { deliver(fn, input, count); }, ctx->data);
  } catch (...) {
    // Nothing may unwind through PortAudio's C frames.
  }
  return paContinue;
}

class Watchdog {
 public:
  explicit Watchdog(WatchdogTiming timing) : timing_(timing) {}
  ~Watchdog() {
    {
      std::lock_guard g(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void watch(PaStream* stream, StreamContext* ctx, std::chrono::nanoseconds period) {
    auto limit = std::max<std::chrono::nanoseconds>(timing_.min_silence, period * timing_.periods);
    std::lock_guard g(mutex_);
    entries_.push_back(Entry{stream, ctx, limit, SteadyClock::now(), false});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }

  // Once this returns, the watchdog neither touches the stream nor calls its
  // error callback.
  void forget(StreamContext* ctx) {
    std::lock_guard g(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.ctx == ctx; });
  }

 private:
  struct Entry {
    PaStream* stream;
    StreamContext* ctx;
    std::chrono::nanoseconds limit;
    SteadyClock::time_point started;
    bool fired;
  };

  void run() {
    std::unique_lock g(mutex_);
    while (!stopping_) {
      wake_.wait_for(g, timing_.poll);
      if (stopping_) break;
      for (Entry& e : entries_) check(e);
    }
  }

  // Under mutex_: the entry's stream stays open meanwhile.
  void check(Entry& e) {
    if (e.fired) return;
    const auto now = SteadyClock::now();
    auto last = e.started;
    auto limit = std::max<std::chrono::nanoseconds>(e.limit, timing_.first_data);
    if (std::int64_t ns = e.ctx->last_data_ns.load(std::memory_order_relaxed); ns != 0) {
      last = std::max(last, SteadyClock::time_point(std::chrono::nanoseconds(ns)));
      limit = e.limit;
    }
    bool active;
    {
      std::lock_guard lib(library().lock);
      active = Pa_IsStreamActive(e.stream) == 1;
    }
    const bool silent = now - last > limit;
    if (active && !silent) return;
    e.fired = true;
    {
      // Abort, never stop: Pa_StopStream waits for a buffer that a dead
      // source never delivers, and a source without data spins the stream
      // thread.
      std::lock_guard lib(library().lock);
      Pa_AbortStream(e.stream);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    auto error = active ? AudioIoError::device_not_available("no audio for " + std::to_string(ms) + " ms")
                        : AudioIoError::device_not_available("the stream stopped");
    if (e.ctx->error) e.ctx->error(error);
  }

  WatchdogTiming timing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Entry> entries_;
  std::thread thread_;
};

class PortAudioHost;

class PortAudioStream final : public InputStream {
 public:
  PortAudioStream(std::shared_ptr<PortAudioHost> host, PaStream* stream, std::unique_ptr<StreamContext> ctx,
                  std::chrono::nanoseconds period)
      : host_(std::move(host)), stream_(stream), ctx_(std::move(ctx)), period_(period) {}
  ~PortAudioStream() override;
  IoResult<> play() override;

 private:
  std::shared_ptr<PortAudioHost> host_;
  PaStream* stream_;
  std::unique_ptr<StreamContext> ctx_;
  std::chrono::nanoseconds period_;
  bool watched_ = false;
};

class PortAudioHost final : public AudioHost, public std::enable_shared_from_this<PortAudioHost> {
 public:
  PortAudioHost(LibraryUse use, WatchdogTiming timing) : use_(std::move(use)), watchdog_(timing) {}

  IoResult<> refresh_devices() override {
    Library& lib = library();
    std::lock_guard g(lib.lock);
    return refresh_device_list(lib);
  }

  std::optional<DeviceId> default_input_device() override {
    Library& lib = library();
    std::lock_guard g(lib.lock);
    if (!ensure_initialized(lib)) return std::nullopt;
    PaDeviceIndex d = Pa_GetDefaultInputDevice();
    if (d == paNoDevice || input_device_info(static_cast<DeviceId>(d)) == nullptr) return std::nullopt;
    return static_cast<DeviceId>(d);
  }

  IoResult<std::vector<DeviceId>> input_devices() override {
    Library& lib = library();
    std::lock_guard g(lib.lock);
    if (auto r = ensure_initialized(lib); !r) return std::unexpected(r.error());
    PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) return std::unexpected(from_pa_error(count));
    std::vector<DeviceId> out;
    for (PaDeviceIndex d = 0; d < count; ++d) {
      if (input_device_info(static_cast<DeviceId>(d)) != nullptr) out.push_back(static_cast<DeviceId>(d));
    }
    return out;
  }

  std::optional<std::string> device_name(DeviceId device) override {
    Library& lib = library();
    std::lock_guard g(lib.lock);
    if (!ensure_initialized(lib)) return std::nullopt;
    const PaDeviceInfo* info = input_device_info(device);
    if (info == nullptr || info->name == nullptr) return std::nullopt;
    return std::string(info->name);
  }

  // PortAudio has no configuration ranges: each format we can build is probed
  // at 48 kHz and at the device's default rate.
  IoResult<std::vector<SupportedInputConfig>> supported_input_configs(DeviceId device) override {
    Library& lib = library();
    std::lock_guard g(lib.lock);
    if (auto r = ensure_initialized(lib); !r) return std::unexpected(r.error());
    const PaDeviceInfo* info = input_device_info(device);
    if (info == nullptr) return std::unexpected(AudioIoError::device_not_available());
    if (auto known = lib.probed.find(device); known != lib.probed.end()) return known->second;
    std::vector<std::uint32_t> rates{48000};
    if (default_rate(*info) != 48000) rates.push_back(default_rate(*info));
    std::vector<SupportedInputConfig> out;
    for (SampleFormat format : {SampleFormat::I16, SampleFormat::I32, SampleFormat::F32}) {
      for (std::uint32_t rate : rates) {
        PaStreamParameters p{static_cast<PaDeviceIndex>(device), capture_channels(*info), pa_format(format),
                             info->defaultLowInputLatency, nullptr};
        if (Pa_IsFormatSupported(&p, nullptr, rate) == paFormatIsSupported) {
          out.push_back({format, rate, rate, capture_channels(*info)});
        }
      }
    }
    lib.probed[device] = out;
    return out;
  }

  IoResult<InputConfig> default_input_config(DeviceId device) override {
    Library& lib = library();
    std::lock_guard g(lib.lock);
    if (auto r = ensure_initialized(lib); !r) return std::unexpected(r.error());
    const PaDeviceInfo* info = input_device_info(device);
    if (info == nullptr) return std::unexpected(AudioIoError::device_not_available());
    return InputConfig{SampleFormat::F32, default_rate(*info), capture_channels(*info)};
  }

  IoResult<std::unique_ptr<InputStream>> build_input_stream(DeviceId device, const StreamConfig& config,
                                                            DataCallback data, ErrorCallback error) override {
    const SampleFormat format = data_callback_format(data);
    if (format == SampleFormat::U16) {
      return std::unexpected(AudioIoError::unsupported("PortAudio has no unsigned 16-bit input"));
    }
    if (config.channels == 0 || config.sample_rate == 0 || config.buffer_frames == 0) {
      return std::unexpected(AudioIoError::unsupported());
    }
    auto ctx = std::make_unique<StreamContext>();
    ctx->data = std::move(data);
    ctx->error = std::move(error);
    ctx->channels = config.channels;

    Library& lib = library();
    std::lock_guard g(lib.lock);
    if (auto r = ensure_initialized(lib); !r) return std::unexpected(r.error());
    const PaDeviceInfo* info = input_device_info(device);
    if (info == nullptr) return std::unexpected(AudioIoError::device_not_available());
    // The suggested latency sizes the ALSA buffer. At the low default a
    // sound server that hands over audio in large blocks overruns it and
    // PortAudio drops the excess; the high default holds such blocks, and
    // the callbacks still come once per buffer of `buffer_frames`.
    PaStreamParameters p{static_cast<PaDeviceIndex>(device), config.channels, pa_format(format),
                         info->defaultHighInputLatency, nullptr};
    PaStream* stream = nullptr;
    PaError e =
        Pa_OpenStream(&stream, &p, nullptr, config.sample_rate, config.buffer_frames, paClipOff, &on_audio, ctx.get());
    if (e != paNoError) return std::unexpected(from_pa_error(e));
    ++lib.open_streams;
    const auto period =
        std::chrono::nanoseconds(std::int64_t(config.buffer_frames) * 1'000'000'000 / config.sample_rate);
    return std::make_unique<PortAudioStream>(shared_from_this(), stream, std::move(ctx), period);
  }

  Watchdog& watchdog() { return watchdog_; }

 private:
  // Released after the watchdog is joined: ending the library is the last
  // thing a host does.
  LibraryUse use_;
  Watchdog watchdog_;
};

PortAudioStream::~PortAudioStream() {
  if (watched_) host_->watchdog().forget(ctx_.get());
  Library& lib = library();
  std::lock_guard g(lib.lock);
  Pa_AbortStream(stream_);
  Pa_CloseStream(stream_);
  --lib.open_streams;
}

IoResult<> PortAudioStream::play() {
  {
    std::lock_guard g(library().lock);
    if (PaError e = Pa_StartStream(stream_); e != paNoError) return std::unexpected(from_pa_error(e));
  }
  if (!watched_) {
    host_->watchdog().watch(stream_, ctx_.get(), period_);
    watched_ = true;
  }
  return {};
}

}  // namespace

Result<LibraryUse> use_port_audio() { return ProcessLibraries::process().acquire(port_audio_library()); }

std::shared_ptr<AudioHost> make_port_audio_host(WatchdogTiming timing) {
  // Beginning the library only routes its noise to the log, which cannot fail.
  auto use = use_port_audio();
  return std::make_shared<PortAudioHost>(use ? std::move(*use) : LibraryUse{}, timing);
}

}  // namespace tl::audio_io
