#pragma once
// One WebSocket client connection, plain (ws) or TLS (wss) behind one type,
// for the signalling client and the Socket.IO client.
//
// dial() bounds the whole connect (resolution, TCP, TLS, upgrade) by one
// deadline on the runtime's clock. A cancelled dial throws operation_aborted,
// unless its upgrade finished within DialOptions::cancel_grace: it then
// returns the connection, and the caller, whose cancellation state still
// says it gave up, ends it. TLS sends the host name (SNI), checks the
// certificate against the system trust store (SSL_CERT_FILE / SSL_CERT_DIR
// honoured) plus an optional extra CA file, and checks that it names the
// host. A refused upgrade reports the server's HTTP status and body.
//
// One reader: a connection has one long-lived task that calls read() in a
// loop. A read must never be raced or cancelled: a Beast read that loses a
// race leaves the stream unusable, so after a failed or cancelled read every
// later read fails at once, and a second read while one is pending is
// refused. Others wait on what the reader hands on (a queue), never on the
// socket. Writes are sent one at a time by their owner (one writer task).
//
// Threading: every member is used from the connection owner's strand, except
// abort(), which the owner may also call there only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/expected.hpp"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tl::ws {

namespace asio = boost::asio;

struct Endpoint {
  std::string host;  // name or address, IPv6 without brackets
  std::string port;
  bool tls = false;
};

struct DialOptions {
  std::string target = "/";  // path and query of the upgrade request
  // Extra request headers, sent as given (Authorization, cookies...).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent = "tessaraloom-agent";
  // Bounds the whole dial, and later the closing handshake.
  std::chrono::milliseconds timeout{5000};
  // How long a dial whose caller gives up once the upgrade request is being
  // written may still finish (within `timeout`): the server may act on the
  // request, and an opened connection can be ended properly. Zero: the dial
  // is torn down at once, as it is in every earlier step.
  std::chrono::milliseconds cancel_grace{0};
  // Largest message read() accepts; a bigger one ends the connection.
  std::size_t read_limit = 4u << 20;
  // A PEM file trusted in addition to the system store.
  std::optional<std::string> ca_file;
};

struct DialError {
  enum class Kind {
    resolve,    // "resolve <host>: <why>"
    connect,    // "connect: <why>"
    tls,        // "cannot set TLS server name", "TLS handshake: <why>"
    refused,    // the server answered the upgrade with an HTTP status
    handshake,  // "websocket handshake: <why>"
    timed_out,  // "no connection within <ms> ms"
  };
  Kind kind = Kind::connect;
  std::string text;
  std::uint16_t status = 0;  // refused only
  std::string body;          // refused only
};

struct Frame {
  std::string data;
  bool binary = true;
};

struct ReadError {
  boost::system::error_code code;
  bool closed_by_peer = false;  // the server's close frame, not a broken socket
};

class WebSocket {
 public:
  struct Impl;

  static asio::awaitable<std::expected<std::unique_ptr<WebSocket>, DialError>> dial(asio::any_io_executor ex,
                                                                                    Endpoint endpoint,
                                                                                    DialOptions options);
  explicit WebSocket(std::unique_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next whole message. Only the connection's reader task calls it.
  asio::awaitable<std::expected<Frame, ReadError>> read();
  // Sends one message; an error means the connection is unusable.
  asio::awaitable<boost::system::error_code> write(std::string_view data, bool binary = true);
  // The closing handshake, bounded by the dial timeout, then the socket goes.
  asio::awaitable<void> close();
  // Tears the TCP connection down at once; pending reads and writes fail.
  void abort();

 private:
  std::unique_ptr<Impl> impl_;
};

// Host header value: the port only when it is not the scheme's default.
std::string host_header(const Endpoint& endpoint);

}  // namespace tl::ws
