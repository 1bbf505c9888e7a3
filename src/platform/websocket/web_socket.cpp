#include "platform/websocket/web_socket.hpp"

#include "platform/async/cancel_grace.hpp"
#include "platform/async/race.hpp"
#include "platform/websocket/tls_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <variant>

namespace tl::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Plain and TLS streams behind one interface.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::awaitable<error_code> read(beast::flat_buffer& buf, bool& binary) = 0;
  virtual asio::awaitable<error_code> write(std::string_view bytes, bool binary) = 0;
  virtual asio::awaitable<void> close() = 0;
  virtual void abort() = 0;
  // The HTTP upgrade over the connected stream; nothing when it succeeded.
  virtual asio::awaitable<std::optional<DialError>> upgrade(Endpoint ep, DialOptions o) = 0;
};

template <class Next>
class StreamOver final : public Stream {
 public:
  template <class... A>
  explicit StreamOver(std::shared_ptr<ssl::context> ctx, A&&... a) : ctx_(std::move(ctx)), ws(std::forward<A>(a)...) {}

  asio::awaitable<error_code> read(beast::flat_buffer& buf, bool& binary) override {
    auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
    binary = ws.got_binary();
    co_return ec;
  }
  asio::awaitable<error_code> write(std::string_view bytes, bool binary) override {
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), tuple_awaitable);
    co_return ec;
  }
  asio::awaitable<void> close() override {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, tuple_awaitable);
    (void)ec;
    abort();
  }
  void abort() override {
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  asio::awaitable<std::optional<DialError>> upgrade(Endpoint ep, DialOptions o) override;

  std::shared_ptr<ssl::context> ctx_;  // outlives the stream that uses it
  websocket::stream<Next> ws;
};

using PlainStream = StreamOver<beast::tcp_stream>;
using TlsStream = StreamOver<ssl::stream<beast::tcp_stream>>;

using DialResult = std::expected<std::unique_ptr<Stream>, DialError>;

DialError error_of(DialError::Kind kind, std::string text) {
  DialError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

template <class Ws>
void configure(Ws& ws, const DialOptions& o) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = o.timeout;  // also bounds the closing handshake
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;  // the server pings; Beast answers while we read
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([o](websocket::request_type& req) {
    if (!o.user_agent.empty()) req.set(http::field::user_agent, o.user_agent);
    for (const auto& [name, value] : o.headers) req.set(name, value);
  }));
  ws.binary(true);
  ws.read_message_max(o.read_limit);
}

template <class Ws>
asio::awaitable<std::optional<DialError>> upgrade_over(Ws& ws, const Endpoint& ep, const DialOptions& o) {
  configure(ws, o);
  websocket::response_type res;
  const std::string host = host_header(ep);
  auto [ec] = co_await ws.async_handshake(res, host, o.target, tuple_awaitable);
  if (ec == websocket::error::upgrade_declined) {
    DialError e = error_of(DialError::Kind::refused, "upgrade refused");
    e.status = static_cast<std::uint16_t>(res.result_int());
    e.body = res.body();
    co_return e;
  }
  if (ec) co_return error_of(DialError::Kind::handshake, "websocket handshake: " + ec.message());
  co_return std::nullopt;
}

template <class Next>
asio::awaitable<std::optional<DialError>> StreamOver<Next>::upgrade(Endpoint ep, DialOptions o) {
  co_return co_await upgrade_over(ws, ep, o);
}

// Small frames (pongs, periodic reports) go out at once: under Nagle's
// algorithm a frame written while the previous one awaits its ACK is held
// until the peer's delayed ACK, up to 40 ms on Linux.
void send_without_delay(beast::tcp_stream& s) {
  boost::system::error_code ignored;  // a socket that refuses keeps the default
  s.socket().set_option(tcp::no_delay(true), ignored);
}

// A caller that gave up hears of its cancellation, not of the failure the
// cancelled step ended with ("Operation canceled").
asio::awaitable<bool> caller_gave_up() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

// Resolution, TCP and TLS: nothing of the upgrade request has gone out yet.
asio::awaitable<DialResult> connect_stream(asio::any_io_executor ex, Endpoint ep, DialOptions o) {
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(ep.host, ep.port, tuple_awaitable);
  if (rec) co_return std::unexpected(error_of(DialError::Kind::resolve, "resolve " + ep.host + ": " + rec.message()));

  if (!ep.tls) {
    auto s = std::make_unique<PlainStream>(nullptr, ex);
    auto& lowest = beast::get_lowest_layer(s->ws);
    lowest.expires_after(o.timeout);
    auto [cec, endpoint] = co_await lowest.async_connect(results, tuple_awaitable);
    if (cec) co_return std::unexpected(error_of(DialError::Kind::connect, "connect: " + cec.message()));
    send_without_delay(lowest);
    lowest.expires_never();
    co_return std::unique_ptr<Stream>(std::move(s));
  }

  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = client_tls_context(o.ca_file);
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(error_of(DialError::Kind::tls, "CA file: " + e.code().message()));
  }
  auto s = std::make_unique<TlsStream>(ctx, ex, *ctx);
  auto& lowest = beast::get_lowest_layer(s->ws);
  lowest.expires_after(o.timeout);
  auto [cec, endpoint] = co_await lowest.async_connect(results, tuple_awaitable);
  if (cec) co_return std::unexpected(error_of(DialError::Kind::connect, "connect: " + cec.message()));
  send_without_delay(lowest);
  auto& tls = s->ws.next_layer();
  if (!SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str()))
    co_return std::unexpected(error_of(DialError::Kind::tls, "cannot set TLS server name"));
  tls.set_verify_callback(ssl::host_name_verification(ep.host));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (hec) co_return std::unexpected(error_of(DialError::Kind::tls, "TLS handshake: " + hec.message()));
  lowest.expires_never();
  co_return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace

struct WebSocket::Impl {
  std::unique_ptr<Stream> stream;
  beast::flat_buffer buffer;
  bool reading = false;
  std::optional<ReadError> dead;  // set by the first failed read
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<std::expected<std::unique_ptr<WebSocket>, DialError>> WebSocket::dial(asio::any_io_executor ex,
                                                                                      Endpoint endpoint,
                                                                                      DialOptions options) {
  const auto limit = options.timeout;
  const auto deadline = tl::async::now(ex) + limit;
  const auto timed_out = [&] {
    return error_of(DialError::Kind::timed_out, fmt::format("no connection within {} ms", limit.count()));
  };
  // One deadline over the whole dial, resolution included: the stream's own
  // limits cover only the connect and the upgrade.
  auto connecting = connect_stream(ex, endpoint, options);
  auto connected = co_await tl::async::with_timeout(limit, std::move(connecting));
  if (!connected || !*connected) {
    if (co_await caller_gave_up()) throw boost::system::system_error(asio::error::operation_aborted);
    if (!connected) co_return std::unexpected(timed_out());
    co_return std::unexpected(std::move(connected->error()));
  }
  std::unique_ptr<Stream> stream = std::move(**connected);

  const auto left = deadline - tl::async::now(ex);
  if (left <= tl::async::Clock::duration::zero()) co_return std::unexpected(timed_out());
  const std::chrono::milliseconds grace = options.cancel_grace;
  auto upgrading = stream->upgrade(std::move(endpoint), std::move(options));
  auto bounded = tl::async::with_timeout(left, std::move(upgrading));
  std::expected<std::optional<DialError>, tl::async::TimedOut> upgraded;
  if (grace > std::chrono::milliseconds::zero()) {
    // Once written, the upgrade request may be with the server, which may
    // act on it (a signalling join): torn down now, the upgrade completes
    // into a dead socket. Given a while, the connection opens and its
    // caller can end it properly.
    auto graced = tl::async::with_cancel_grace(grace, std::move(bounded));
    upgraded = co_await std::move(graced);
  } else {
    upgraded = co_await std::move(bounded);
  }
  if (!upgraded || *upgraded) {
    if (co_await caller_gave_up()) throw boost::system::system_error(asio::error::operation_aborted);
    if (!upgraded) co_return std::unexpected(timed_out());
    co_return std::unexpected(std::move(**upgraded));
  }
  auto impl = std::make_unique<Impl>();
  impl->stream = std::move(stream);
  co_return std::make_unique<WebSocket>(std::move(impl));
}

asio::awaitable<std::expected<Frame, ReadError>> WebSocket::read() {
  Impl& s = *impl_;
  if (s.dead) co_return std::unexpected(*s.dead);
  if (s.reading) co_return std::unexpected(ReadError{asio::error::already_started, false});
  s.reading = true;
  bool binary = true;
  error_code ec = co_await s.stream->read(s.buffer, binary);
  s.reading = false;
  if (ec) {
    s.dead = ReadError{ec, ec == websocket::error::closed};
    co_return std::unexpected(*s.dead);
  }
  Frame f{beast::buffers_to_string(s.buffer.cdata()), binary};
  s.buffer.consume(s.buffer.size());
  co_return f;
}

asio::awaitable<error_code> WebSocket::write(std::string_view data, bool binary) {
  co_return co_await impl_->stream->write(data, binary);
}

asio::awaitable<void> WebSocket::close() { co_await impl_->stream->close(); }

void WebSocket::abort() { impl_->stream->abort(); }

std::string host_header(const Endpoint& ep) {
  bool default_port = (ep.tls && ep.port == "443") || (!ep.tls && ep.port == "80");
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  return default_port ? host : host + ":" + ep.port;
}

}  // namespace tl::ws
