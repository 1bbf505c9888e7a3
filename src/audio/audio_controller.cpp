#include "audio/audio_controller.hpp"

#include <system_error>

namespace tl::audio {

AudioController::AudioController(LiveKitCommandSender commands)
    : AudioController(std::move(commands), std::make_shared<LiveKitStatusCell>(), std::make_shared<AudioLevel>()) {}

AudioController::AudioController(LiveKitCommandSender commands, std::shared_ptr<LiveKitStatusCell> status,
                                 std::shared_ptr<AudioLevel> level)
    : commands_(std::move(commands)), status_(std::move(status)), level_(std::move(level)) {}

Result<std::shared_ptr<AudioController>> AudioController::start(LiveKitManagerSetup setup) {
  auto [sender, receiver] = LiveKitCommandQueue::create();
  auto controller = std::make_shared<AudioController>(std::move(sender), std::make_shared<LiveKitStatusCell>(),
                                                      std::make_shared<AudioLevel>());
  auto end = std::make_shared<ThreadEnd>();
  setup.halt = controller->halt_;
  try {
    controller->thread_ = std::thread([receiver = std::move(receiver), status = controller->status_,
                                       level = controller->level_, setup = std::move(setup), end]() mutable {
      run_livekit_thread(std::move(receiver), std::move(status), std::move(level), std::move(setup));
      std::lock_guard lock(end->mutex);
      end->ended = true;
      end->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    return fail(Failure::context("Cannot start the LiveKit manager thread", e.code()));
  }
  controller->thread_end_ = std::move(end);
  return controller;
}

AudioController::~AudioController() {
  if (!thread_.joinable()) return;
  // Sender clones held by tasks must not keep the thread past its owner.
  commands_.close();
  thread_.join();
}

std::expected<void, LiveKitCommand> AudioController::send(LiveKitCommand command) const {
  auto sent = commands_.push(std::move(command));
  if (!sent) return std::unexpected(std::move(sent.error().value));
  return {};
}

void AudioController::request_disconnect() const {
  LiveKitCommand disconnect{LiveKitCommand::Disconnect{}};
  (void)commands_.push(std::move(disconnect));
}

bool AudioController::close_and_wait(std::chrono::steady_clock::duration limit) {
  if (!thread_.joinable()) return true;
  commands_.close();
  {
    std::unique_lock lock(thread_end_->mutex);
    if (!thread_end_->changed.wait_for(lock, limit, [&] { return thread_end_->ended; })) return false;
  }
  thread_.join();
  return true;
}

}  // namespace tl::audio
