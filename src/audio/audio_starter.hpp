#pragma once
// The one operation through which the LiveKit manager brings the microphone
// into a connected room. The capture start plugs in here; the manager builds
// one starter when its loop starts, around the shared level cell.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/active_room.hpp"
#include "audio/audio_level.hpp"
#include "audio/live_kit_platform_hooks.hpp"
#include "audio/live_kit_status.hpp"
#include "platform/async/cancel_token.hpp"

namespace tl::audio {

class AudioStarter {
 public:
  virtual ~AudioStarter() = default;
  // True when the track is published and audio flows, false otherwise. May
  // write `room.published_sid` (also before answering false) and fill the
  // slots of `room.audio_tasks`. Runs on the manager thread under the audio
  // start limit; cancellation ends it.
  virtual boost::asio::awaitable<bool> start(ActiveRoom& room, std::optional<std::string> device,
                                             std::shared_ptr<LiveKitStatusCell> status,
                                             std::shared_ptr<LiveKitPlatformHooks> hooks) = 0;
  // Called as a room starts to connect, with the device its first start
  // will ask for: work that start would otherwise do once the room is up may
  // run meanwhile. The answer goes to that start in `room.prepared_audio`.
  // `room_token` is the room's: once it is cancelled (the agent stops, the
  // room closes) the preparation opens nothing more and closes at once what
  // it opened, as it does when it is dropped.
  virtual std::unique_ptr<PreparedAudio> prepare(std::optional<std::string> device, async::CancelToken room_token) {
    (void)device;
    (void)room_token;
    return nullptr;
  }
  // Returns once the capture a start had opened (`room.capture`) delivers
  // audio again after it stopped; cancellation ends it. Runs on the manager
  // thread while no room is connected.
  virtual boost::asio::awaitable<void> wait_for_capture(CaptureConfig capture) = 0;
};

using AudioStarterFactory = std::function<std::unique_ptr<AudioStarter>(std::shared_ptr<AudioLevel> level)>;

}  // namespace tl::audio
