#pragma once
// The live half of `status`: one look at a running agent through its status
// socket. The agent speaks first (one frame, then it closes); nothing is
// written. One deadline covers connecting and reading.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/failure.hpp"
#include "commands/status/status_report.hpp"
#include "platform/async/clock.hpp"

namespace tl::commands {

inline constexpr std::chrono::seconds kStatusProbeLimit{2};

struct StatusProbe {
  DaemonState daemon = DaemonState::unavailable;
  std::optional<LiveStatus> live;  // only when responding
};

boost::asio::awaitable<StatusProbe> probe_status_socket(std::filesystem::path socket_path,
                                                        async::Clock::duration limit = kStatusProbeLimit);

// The agent's status answer, {"socket_io": {...}, "livekit": {...}}, object
// or array form, reduced to the four values the report shows.
Result<LiveStatus> read_agent_status_response(std::string_view text);

}  // namespace tl::commands
