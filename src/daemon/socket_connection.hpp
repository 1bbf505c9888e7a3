#pragma once
// One Socket.IO connection to the Engine for a SocketSession: the client is
// opened on the socket worker thread; its I/O thread keeps the session's
// flags up to date and hands every registered event to the socket manager.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "daemon/engine_event_queue.hpp"
#include "daemon/socket_event.hpp"
#include "daemon/socket_session.hpp"
#include "platform/async/queue.hpp"
#include "platform/socketio/client.hpp"

namespace tl::daemon {

// The names of the Engine events table, in registration order.
const std::vector<std::string>& registered_socket_events();
// What the handlers read of each event's payload, from the same table.
const socketio::EventReads& socket_event_reads();

// The connected client, owned by the socket worker only.
class SocketClient {
 public:
  explicit SocketClient(std::unique_ptr<socketio::Client> client) : client_(std::move(client)) {}
  // Fails with "Could not send socket event".
  Result<> emit(const std::string& name, const nlohmann::json& payload);
  // Fails with "Connection cleanup failed; restart the agent".
  Result<> disconnect();

 private:
  std::unique_ptr<socketio::Client> client_;
};

// What connect_socket needs besides URL, session and sender.
struct SocketClientSettings {
  // Under the 15 s limit of a connect request, so the worker is free again
  // before its requester gives up.
  std::chrono::milliseconds connect_timeout{10000};
  std::optional<std::string> ca_file;
  socketio::ReconnectPolicy reconnect;
};

// Blocking; on the worker thread only. Fails with "Socket connection
// failed; check the network and sign-in status", setting the session's
// auth_rejected when the client's error names a credential refusal.
Result<std::unique_ptr<SocketClient>> connect_socket(const std::string& url, const SocketSession& session,
                                                     const SocketEventSender& events,
                                                     const SocketClientSettings& settings);

// The callback body, on the client's I/O thread. An event that would
// overflow the queue ends the session, so that the worker replaces the
// connection.
void on_socket_event(const SocketSession& session, const SocketEventSender& events, socketio::Event event);

// Whether the text names a credential refusal: "Unauthorized", "Invalid or
// expired token", "Authentication failed", or "401"/"403" standing alone
// (no digit right before or after, so an id or a port such as 40123 is not
// one).
bool text_is_auth_failure(std::string_view text);
// False unless the payload is a list of JSON values; then the marker test
// over its compact JSON text.
bool is_auth_failure(const SocketPayload& payload);

// The worker's way to open a connection (tests may substitute their own).
using SocketConnector = std::function<Result<std::unique_ptr<SocketClient>>(
    const std::string& url, const SocketSession& session, const SocketEventSender& events)>;

SocketConnector make_socket_connector(SocketClientSettings settings);

}  // namespace tl::daemon
