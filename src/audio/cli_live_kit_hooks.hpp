#pragma once
// The command-line agent's platform hooks: status changes are logged, and the
// microphone permission is taken as granted (Linux asks for none).
//
// Threading: stateless; safe on the manager thread under the status mutex,
// from the input supervisor and from the command server.

#include "audio/live_kit_platform_hooks.hpp"

namespace tl::audio {

class CliLiveKitHooks final : public LiveKitPlatformHooks {
 public:
  void on_status_changed(const LiveKitStatus& status) override;
  boost::asio::awaitable<Result<>> check_microphone_permission() override;
};

}  // namespace tl::audio
