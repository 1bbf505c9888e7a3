#pragma once
// One event the Engine sent on a connection, as the socket manager receives
// it from the Socket.IO client's thread.

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

#include "daemon/socket_session.hpp"
#include "platform/socketio/client.hpp"

namespace tl::daemon {

struct LegacyText {
  std::string text;
};

// Absent, raw bytes, the list of the event's JSON arguments, or a legacy text.
using SocketPayload = std::variant<std::monostate, socketio::Bytes, nlohmann::json, LegacyText>;

struct SocketEvent {
  std::string name;
  SocketPayload payload;
  SocketSession session;
};

}  // namespace tl::daemon
