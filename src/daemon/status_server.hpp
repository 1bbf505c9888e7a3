#pragma once
// The status socket: every connection gets one frame describing the Engine
// link and the LiveKit side, then is closed. Connections are served one
// after another; the frame write limit bounds how long a client that does
// not read can hold up the next.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "audio/live_kit_status.hpp"
#include "base/expected.hpp"
#include "daemon/ipc_listener.hpp"
#include "daemon/socket_io_manager.hpp"

namespace tl::audio {
class AudioController;
}

namespace tl::daemon {

// What one status frame says about the Engine link.
struct LinkReport {
  bool connected = false;
  std::optional<std::uint64_t> last_connected_at_unix;
  bool auth_error = false;
};

// {"socket_io":{...},"livekit":{...}} as compact JSON, keys in their fixed
// order, absent values as null.
std::string encode_agent_status(const LinkReport& link, const audio::LiveKitStatus& livekit);

// Serves until cancelled or until accepting fails (the listener, and so the
// socket file, goes with the task). `manager` may be empty: the link then
// reads as never connected.
boost::asio::awaitable<void> run_status_server(std::unique_ptr<IpcListener> listener,
                                               std::shared_ptr<SocketIoManager> manager,
                                               std::shared_ptr<audio::AudioController> controller,
                                               IpcFrameLimits write_limits = {});

}  // namespace tl::daemon
