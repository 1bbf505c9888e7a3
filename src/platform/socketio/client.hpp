#pragma once
// A Socket.IO 5 client (Engine.IO 4, WebSocket transport only, ws and wss)
// on the "/" namespace, for callers that live on a plain thread.
//
// connect() blocks until the namespace is connected, refused, cancelled or
// out of time. From then on the client's own I/O thread reads the link,
// answers the Engine's pings and reconnects by itself after a transport loss
// (see ReconnectPolicy), sending the auth object again each time. Neither a
// CONNECT_ERROR nor the server's namespace DISCONNECT starts reconnection:
// the client reports "close" and waits to be disconnected.
//
// Events reach the caller through one handler called on the I/O thread, in
// arrival order. Besides the server's events (only the registered names) the
// client raises "open" (namespace connected), "close" (connection lost or
// ended) and, after the first connect, "connect_error" (the server's refusal
// object as the one argument). The handler must not block: it hands the
// event to its owner and returns.
//
// Threading: connect, emit and disconnect may be called from any one thread
// other than the I/O thread; the client's I/O thread is joined by
// disconnect() (or the destructor) and never outlives the object.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "platform/async/cancel_token.hpp"
#include "platform/socketio/packet.hpp"
#include "platform/socketio/reconnect_delay.hpp"

namespace tl::socketio {

using Bytes = std::vector<std::uint8_t>;

// What an event carries: nothing (the client's own "open" and "close"), the
// attachments of a binary event as raw bytes (never spliced into JSON), or
// the list of the event's arguments.
using Payload = std::variant<std::monostate, Bytes, nlohmann::json>;

struct Event {
  std::string name;
  Payload payload;
  // About the memory the payload holds: its parsed values at a fixed cost
  // each and their text, or the attachments of a binary event; 0 for the
  // client's own events.
  std::size_t size = 0;
};

struct ClientOptions {
  std::string url;  // http(s) or ws(s); its path is the server's Socket.IO path
  // Sent in the CONNECT packet and nowhere else (never URL, header or log).
  nlohmann::json auth = nlohmann::json::object();
  // Event names delivered to the handler; others are dropped. The client's
  // own "open", "close" and "connect_error" are delivered when listed.
  std::vector<std::string> events;
  // What the handler reads of each event's arguments: an event with more
  // JSON values than limits::socketio_event_values is delivered with only
  // these (see EventReads), and logged once per connection.
  EventReads reads;
  std::function<void(Event)> on_event;
  // Bounds connect() and each reconnection handshake.
  std::chrono::milliseconds connect_timeout{10000};
  // connect() gives up early once this is cancelled.
  async::CancelToken cancel;
  // Largest incoming message, binary attachments included.
  std::size_t max_incoming = 1000000;
  ReconnectPolicy reconnect;
  // A PEM file trusted for wss in addition to the system store.
  std::optional<std::string> ca_file;
};

class Client {
 public:
  struct State;

  // Fails with a text that names the cause: the server's refusal holds its
  // message and data; no URL, port or credential appears in it.
  static Result<std::unique_ptr<Client>> connect(ClientOptions options);

  explicit Client(std::shared_ptr<State> state);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues the event with `arg` as its one argument for the current link.
  // Fails ("Could not send socket event") while the namespace is not
  // connected, or when the packet exceeds the Engine's maxPayload.
  Result<> emit(std::string_view name, const nlohmann::json& arg);

  // Leaves the namespace, closes the link and joins the I/O thread; the
  // handler is not called afterwards. Idempotent.
  Result<> disconnect();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tl::socketio
