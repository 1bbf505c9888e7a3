#pragma once
// Time limits of the LiveKit manager's steps. Each is a deadline taken from
// the steady clock when its step starts; tests pass milliseconds.

#include <chrono>

namespace tl::audio {

struct LiveKitLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(20);
  // Closing a room whose stream went stale while it connected.
  std::chrono::steady_clock::duration stale_connect_close = std::chrono::seconds(5);
  // Waiting for one audio task (or the room-event watcher) before aborting it.
  std::chrono::steady_clock::duration audio_task = std::chrono::seconds(2);
  std::chrono::steady_clock::duration unpublish = std::chrono::seconds(5);
  std::chrono::steady_clock::duration room_close = std::chrono::seconds(5);
  std::chrono::steady_clock::duration audio_start = std::chrono::seconds(10);
};

}  // namespace tl::audio
