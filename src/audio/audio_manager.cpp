#include "audio/audio_manager.hpp"

#include "audio/capture_config.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace tl::audio {
namespace {

std::string debug_form(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::optional<std::string> default_device_name(audio_io::AudioHost& host) {
  auto device = host.default_input_device();
  if (!device) return std::nullopt;
  return host.device_name(*device);
}

}  // namespace

AudioManager::AudioManager(core::ConfigManager config, std::shared_ptr<audio_io::AudioHost> host)
    : config_(std::move(config)), host_(std::move(host)), cache_(std::make_shared<Cache>()) {
  load_preference();
}

void AudioManager::set_cache(std::optional<std::string> value) {
  std::lock_guard g(cache_->mutex);
  cache_->value = std::move(value);
}

void AudioManager::load_preference() {
  auto saved = config_.get_custom(kAudioDevicePrefKey);
  if (saved && saved->is_string()) set_cache(saved->get<std::string>());
}

std::optional<std::string> AudioManager::read_cached_preference() const {
  std::optional<std::string> value;
  {
    std::lock_guard g(cache_->mutex);
    value = cache_->value;
  }
  log::debug(log::target::audio_manager, "Retrieved cached audio preference: {}", debug_form(value));
  return value;
}

std::optional<std::string> AudioManager::cached_preference() const {
  if (auto cached = read_cached_preference()) {
    if (auto devices = host_->input_devices()) {
      for (audio_io::DeviceId d : *devices) {
        if (host_->device_name(d) == *cached && can_capture(*host_, d)) return cached;
      }
    }
  }
  return default_device_name(*host_);
}

boost::asio::awaitable<Result<>> save_audio_preference(AudioManager& manager, std::optional<std::string> given) {
  std::optional<std::string> device(std::move(given));
  if (device) {
    if (auto checked = check_device_name(*device); !checked)
      co_return fail(
          Failure::context("Failed to save audio preference: " + checked.error().message(), checked.error()));
  }
  nlohmann::json value = device ? nlohmann::json(*device) : nlohmann::json(nullptr);
  std::string key = kAudioDevicePrefKey;
  auto saving = manager.config_.async_set_custom(std::move(key), std::move(value));
  Result<> saved = co_await std::move(saving);
  if (!saved) {
    const Failure& why = saved.error();
    std::string message = "Failed to save audio preference: " + why.message();
    Failure failure = why.cause() ? Failure::context(std::move(message), *why.cause()) : Failure(std::move(message));
    failure.with_kind(why.kind());
    co_return fail(std::move(failure));
  }
  manager.set_cache(std::move(device));
  co_return Result<>{};
}

std::vector<AudioDeviceEntry> list_audio_devices(AudioManager& manager) {
  manager.load_preference();
  const auto preference = manager.read_cached_preference();
  log::info(log::target::audio_manager, "Current audio preference (from cache): {}", debug_form(preference));
  audio_io::AudioHost& host = *manager.host();
  // A listing shows the devices attached now; a failure shows in the lookups.
  (void)host.refresh_devices();
  const auto default_name = default_device_name(host);
  auto devices = host.input_devices();
  if (!devices) {
    log::error(log::target::audio_manager, "Failed to list input devices: {}", devices.error().debug());
    return {};
  }
  std::vector<AudioDeviceEntry> out;
  for (audio_io::DeviceId d : *devices) {
    if (!can_capture(host, d)) continue;
    auto name = host.device_name(d);
    if (!name) continue;
    out.push_back(AudioDeviceEntry{*name, default_name == *name, preference == *name});
  }
  return out;
}

std::optional<std::string> resolve_audio_device_preference(const AudioManager& manager) {
  AudioManager fresh(manager.config(), manager.host());
  std::optional<std::string> preference;
  auto saved = fresh.config().get_custom(kAudioDevicePrefKey);
  if (saved && saved->is_string()) {
    fresh.set_cache(saved->get<std::string>());
    preference = saved->get<std::string>();
  } else if (saved && saved->is_null()) {
    fresh.set_cache(std::nullopt);
  } else {
    preference = fresh.read_cached_preference();
  }
  if (preference) {
    log::info(log::target::livekit_manager, "Found audio preference via hooks: {}", debug_form(preference));
    return preference;
  }
  if (auto selected = fresh.cached_preference()) {
    log::info(log::target::livekit_manager, "Falling back to resolved selected device: {}", debug_form(selected));
    return selected;
  }
  log::info(log::target::livekit_manager, "No saved audio device preference found");
  return std::nullopt;
}

void log_audio_status_updated() { log::info(log::target::audio_manager, "Audio status updated"); }

}  // namespace tl::audio
