#include "daemon/socket_connection.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "daemon/engine_events.hpp"

namespace tl::daemon {

namespace {

bool standalone_number(std::string_view text, std::string_view number) {
  for (std::size_t at = text.find(number); at != std::string_view::npos; at = text.find(number, at + 1)) {
    bool digit_before = at > 0 && ascii::is_digit(text[at - 1]);
    bool digit_after = at + number.size() < text.size() && ascii::is_digit(text[at + number.size()]);
    if (!digit_before && !digit_after) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& registered_socket_events() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const auto& row : engine_events()) all.emplace_back(row.name);
    return all;
  }();
  return names;
}

const socketio::EventReads& socket_event_reads() {
  static const socketio::EventReads reads = [] {
    socketio::EventReads all;
    for (const auto& row : engine_events())
      if (!row.reads.empty())
        all.emplace(std::string(row.name), std::vector<std::string>(row.reads.begin(), row.reads.end()));
    return all;
  }();
  return reads;
}

bool text_is_auth_failure(std::string_view text) {
  if (standalone_number(text, "401") || standalone_number(text, "403")) return true;
  for (std::string_view marker : {"Unauthorized", "Invalid or expired token", "Authentication failed"})
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

bool is_auth_failure(const SocketPayload& payload) {
  const auto* list = std::get_if<nlohmann::json>(&payload);
  if (list == nullptr || !list->is_array()) return false;
  std::string text;
  try {
    text = list->dump();
  } catch (const nlohmann::json::exception&) {
    text.clear();  // a failed serialisation counts as the empty text
  }
  return text_is_auth_failure(text);
}

Result<> SocketClient::emit(const std::string& name, const nlohmann::json& payload) {
  if (!client_ || !client_->emit(name, payload)) return fail("Could not send socket event");
  return {};
}

Result<> SocketClient::disconnect() {
  if (client_ && !client_->disconnect()) return fail("Connection cleanup failed; restart the agent");
  client_.reset();
  return {};
}

void on_socket_event(const SocketSession& session, const SocketEventSender& events, socketio::Event event) {
  // Events of a replaced connection go nowhere.
  if (session.is_cancelled()) return;
  SocketPayload payload;
  if (auto* bytes = std::get_if<socketio::Bytes>(&event.payload))
    payload = std::move(*bytes);
  else if (auto* list = std::get_if<nlohmann::json>(&event.payload))
    payload = std::move(*list);
  if (event.name == "open") {
    session.connected->store(true);
  } else if (event.name == "error") {
    if (is_auth_failure(payload)) session.auth_rejected->store(true);
  } else if (event.name == "connect_error") {
    if (is_auth_failure(payload)) session.auth_rejected->store(true);
    session.connected->store(false);
  } else if (event.name == "close") {
    session.connected->store(false);
  }
  session.changed->notify_waiters();
  const std::size_t size = event.size;
  if (events.push(SocketEvent{std::move(event.name), std::move(payload), session}, size) ==
      SocketEventSender::Pushed::overflow)
    session.end();
}

Result<std::unique_ptr<SocketClient>> connect_socket(const std::string& url, const SocketSession& session,
                                                     const SocketEventSender& events,
                                                     const SocketClientSettings& settings) {
  socketio::ClientOptions o;
  o.url = url;
  o.auth = nlohmann::json{{"token", "Bearer " + session.token}};
  o.events = registered_socket_events();
  o.reads = socket_event_reads();
  o.on_event = [session, events](socketio::Event e) { on_socket_event(session, events, std::move(e)); };
  o.connect_timeout = settings.connect_timeout;
  o.cancel = session.cancel;
  o.ca_file = settings.ca_file;
  o.reconnect = settings.reconnect;
  auto client = socketio::Client::connect(std::move(o));
  if (!client) {
    std::string text = client.error().full();
    log::debug(log::target::socket_io, "Socket.IO connect failed: {}", text);
    if (text_is_auth_failure(text)) {
      session.auth_rejected->store(true);
      session.changed->notify_waiters();
    }
    return fail("Socket connection failed; check the network and sign-in status");
  }
  return std::make_unique<SocketClient>(std::move(*client));
}

SocketConnector make_socket_connector(SocketClientSettings settings) {
  return [settings](const std::string& url, const SocketSession& session, const SocketEventSender& events) {
    return connect_socket(url, session, events, settings);
  };
}

}  // namespace tl::daemon
