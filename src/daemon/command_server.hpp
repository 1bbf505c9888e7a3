#pragma once
// The command socket: one request per connection (SetAudioDevice), at most
// one answer. The change is saved in the configuration file first, then
// handed to the LiveKit manager when a room is connected. Connections are
// served one after another; a request that cannot be read is closed
// unanswered, every other request gets exactly one answer.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "audio/audio_manager.hpp"
#include "base/expected.hpp"
#include "daemon/command_record.hpp"
#include "daemon/ipc_listener.hpp"

namespace tl::audio {
class AudioController;
}

namespace tl::daemon {

struct CommandServerLimits {
  async::Clock::duration read = std::chrono::seconds(2);
  // Over the whole handling, the wait for the configuration lock included.
  async::Clock::duration handle = std::chrono::seconds(5);
  IpcFrameLimits write{};
};

// The answer to one request's payload. `audio` is the daemon's microphone
// preference; the configuration and audio host come from it.
boost::asio::awaitable<CommandResponse> answer_command(std::string_view payload,
                                                       std::shared_ptr<audio::AudioController> controller,
                                                       std::shared_ptr<audio::AudioManager> audio,
                                                       async::Clock::duration handle_limit);

// Serves until cancelled or until accepting fails.
boost::asio::awaitable<void> run_command_server(std::unique_ptr<IpcListener> listener,
                                                std::shared_ptr<audio::AudioController> controller,
                                                std::shared_ptr<audio::AudioManager> audio,
                                                CommandServerLimits limits = {});

}  // namespace tl::daemon
