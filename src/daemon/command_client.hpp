#pragma once
// The command-line side of the command socket: hands a running daemon the
// microphone the user just chose and turns its answer into advice.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "platform/async/clock.hpp"

namespace tl::daemon {

// The home-based agent directory's command socket.
std::filesystem::path command_socket_path();

struct CommandClientLimits {
  async::Clock::duration overall = std::chrono::seconds(7);
  async::Clock::duration read = std::chrono::seconds(6);
};

// What became of a notice that did not fail.
enum class AgentNotice {
  accepted,
  // No command socket, or one nobody listens on: no agent runs, so there is
  // no capture to switch.
  no_agent_running,
};

// Sends SetAudioDevice with `device` (none: the system default) and waits for
// the daemon's answer. The failure's message says what the user should do; a
// socket that cannot be reached for another reason fails with kind
// `unavailable`.
boost::asio::awaitable<Result<AgentNotice>> notify_running_agent(
    std::optional<std::string> device, std::filesystem::path socket_path = command_socket_path(),
    CommandClientLimits limits = {});

}  // namespace tl::daemon
