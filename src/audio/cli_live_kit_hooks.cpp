#include "audio/cli_live_kit_hooks.hpp"

#include "audio/live_kit_status.hpp"
#include "base/log.hpp"

namespace tl::audio {
namespace {
constexpr char kLiveKitTarget[] = "tessaraloom_cli_agent::managers::livekit";
}

void CliLiveKitHooks::on_status_changed(const LiveKitStatus& status) {
  log::info(kLiveKitTarget, "LiveKit status: connected={}, streaming_audio={}", status.connected,
            status.streaming_audio);
}

boost::asio::awaitable<Result<>> CliLiveKitHooks::check_microphone_permission() {
  log::info(kLiveKitTarget, "CLI platform: Assuming microphone permission is available");
  co_return Result<>{};
}

}  // namespace tl::audio
