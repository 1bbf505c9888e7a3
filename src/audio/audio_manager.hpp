#pragma once
// The agent's microphone preference: the configuration's custom key
// "audio_device_pref" (a device name, or null for the system default),
// mirrored in a cache that clones share; the device listing for the
// `audio-devices` command and the wizard; and the device a stream start
// asks for.
//
// Threading: any thread. The cache's mutex is held only for a copy or an
// assignment; device calls go to the audio library, which serialises them.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device_name.hpp"
#include "base/failure.hpp"
#include "core/config/config_manager.hpp"
#include "platform/async/mutex.hpp"
#include "platform/audio_io/audio_host.hpp"

namespace tl::audio {

inline constexpr char kAudioDevicePrefKey[] = "audio_device_pref";

struct AudioDeviceEntry {
  std::string name;
  bool is_default = false;
  bool is_selected = false;

  bool operator==(const AudioDeviceEntry&) const = default;
};

class AudioManager {
 public:
  // Loads the saved preference before returning: the cache is filled here
  // rather than by a task nobody owns.
  AudioManager(core::ConfigManager config, std::shared_ptr<audio_io::AudioHost> host);

  // A saved name replaces the cache; anything else leaves it.
  void load_preference();
  // The cache as it is (debug-logged).
  std::optional<std::string> read_cached_preference() const;
  // The device to show as selected: the cached name while a capturing device
  // has it, else the system default device's name.
  std::optional<std::string> cached_preference() const;

  const core::ConfigManager& config() const { return config_; }
  // Held by a device change for its whole exchange (backend, file, capture):
  // one change at a time through this manager and its clones.
  async::Mutex& device_update() const { return cache_->device_update; }
  const std::shared_ptr<audio_io::AudioHost>& host() const { return host_; }

 private:
  friend boost::asio::awaitable<Result<>> save_audio_preference(AudioManager& manager,
                                                                std::optional<std::string> device);
  friend std::optional<std::string> resolve_audio_device_preference(const AudioManager& manager);
  void set_cache(std::optional<std::string> value);

  struct Cache {
    mutable std::mutex mutex;
    std::optional<std::string> value;
    async::Mutex device_update;
  };
  core::ConfigManager config_;
  std::shared_ptr<audio_io::AudioHost> host_;
  std::shared_ptr<Cache> cache_;
};

// Writes the preference (a name, or null for none) and on success caches it.
// Fails with "Failed to save audio preference: " and the cause; a name that
// check_device_name refuses is not written.
boost::asio::awaitable<Result<>> save_audio_preference(AudioManager& manager, std::optional<std::string> device);

// Capturing devices in the library's order, the default and the cached
// preference marked. An unreadable device list is logged and gives none.
std::vector<AudioDeviceEntry> list_audio_devices(AudioManager& manager);

// The preference a stream start hands the LiveKit manager: the saved name,
// or else the name of the device shown as selected.
std::optional<std::string> resolve_audio_device_preference(const AudioManager& manager);

void log_audio_status_updated();

}  // namespace tl::audio
