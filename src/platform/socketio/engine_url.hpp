#pragma once
// Where the WebSocket of a Socket.IO client goes: the server URL's host,
// port and path, with the Engine.IO query that selects protocol 4 and the
// WebSocket transport straight away (no HTTP long-polling first).

#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace tl::socketio {

struct EngineTarget {
  std::string host;  // IPv6 without brackets
  std::string port;
  bool tls = false;
  std::string target;  // path and query of the upgrade request
};

// Takes http, https, ws or wss URLs; the port defaults to the scheme's.
// A path ending without "/" gets one, as socket.io servers match "/socket.io/".
Result<EngineTarget> engine_target(std::string_view url);

}  // namespace tl::socketio
