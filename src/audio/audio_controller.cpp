#include "audio/audio_controller.hpp"

namespace tl::audio {

std::expected<void, LiveKitCommand> AudioController::send(LiveKitCommand command) const {
  auto sent = commands_.push(std::move(command));
  if (!sent) return std::unexpected(std::move(sent.error().value));
  return {};
}

}  // namespace tl::audio
