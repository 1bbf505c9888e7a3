#include "audio/cli_live_kit_hooks.hpp"

#include "audio/live_kit_status.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace tl::audio {

void CliLiveKitHooks::on_status_changed(const LiveKitStatus& status) {
  log::info(log::target::livekit_manager, "LiveKit status: connected={}, streaming_audio={}", status.connected,
            status.streaming_audio);
}

boost::asio::awaitable<Result<>> CliLiveKitHooks::check_microphone_permission() {
  log::info(log::target::livekit_manager, "CLI platform: Assuming microphone permission is available");
  co_return Result<>{};
}

}  // namespace tl::audio
