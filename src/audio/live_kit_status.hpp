#pragma once
// What the LiveKit manager reports about its room. The manager thread and the
// frame pump write it; the status server, the Engine report and the command
// server read copies. The mutex is held only for a copy or an update, and the
// platform hook hears of every update while it is still held, so hook calls
// come in the order of the updates.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tl::audio {

struct LiveKitStatus {
  bool connected = false;
  bool streaming_audio = false;
  bool audio_suspended = false;
  std::optional<std::uint64_t> last_connected_at_unix;  // seconds since 1970
  std::optional<std::string> room_name;
  std::optional<std::string> participant_identity;
  std::optional<std::string> participant_name;

  bool operator==(const LiveKitStatus&) const = default;
};

class LiveKitPlatformHooks;

class LiveKitStatusCell {
 public:
  LiveKitStatus get() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

  // Applies `change` and calls hooks.on_status_changed, both under the mutex.
  template <class Change>
  void update(LiveKitPlatformHooks& hooks, Change&& change);

 private:
  mutable std::mutex mutex_;
  LiveKitStatus status_;
};

}  // namespace tl::audio

#include "audio/live_kit_platform_hooks.hpp"

namespace tl::audio {

template <class Change>
void LiveKitStatusCell::update(LiveKitPlatformHooks& hooks, Change&& change) {
  std::lock_guard lock(mutex_);
  change(status_);
  hooks.on_status_changed(status_);
}

}  // namespace tl::audio
