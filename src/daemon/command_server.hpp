#pragma once
// The command socket: one request per connection (SetAudioDevice), at most
// one answer. The change is saved in the configuration file first, then
// handed to the LiveKit manager when a room is connected. Each connection
// reads its request on its own under its own limit, so a silent client holds
// up nobody; requests are applied one at a time. A request that cannot be
// read is closed unanswered, every other request gets exactly one answer.
// At most `open` connections are held: past that the oldest one that has
// sent nothing yet is closed to make room.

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
  // Connections held open at once (reading, waiting their turn, answering).
  std::size_t open = 32;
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
