#include "audio/audio_controller.hpp"

namespace tl::audio {

std::expected<void, LiveKitCommand> LiveKitCommandQueue::push(LiveKitCommand command) {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(std::move(command));
  items_.push_back(std::move(command));
  return {};
}

std::optional<LiveKitCommand> LiveKitCommandQueue::try_pop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  LiveKitCommand c = std::move(items_.front());
  items_.pop_front();
  return c;
}

void LiveKitCommandQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool LiveKitCommandQueue::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::expected<void, LiveKitCommand> AudioController::send(LiveKitCommand command) const {
  return commands_->push(std::move(command));
}

}  // namespace tl::audio
