// The signalling client's connection logic on Boost.Beast. One reader
// coroutine per WebSocket pushes every frame onward; time limits sit on the
// channel receives and timers, never on a raced websocket read, because a
// cancelled Beast read leaves the stream unusable.

#include "platform/signal/signal_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "platform/signal/region_settings.hpp"
#include "platform/signal/signal_render.hpp"
#include "platform/signal/signal_url.hpp"

namespace tl::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kTarget = "livekit_signaling";
constexpr std::string_view kRegionTarget = "livekit_signaling::region_url_provider";
// The server ends a connection on a message over 2 MiB; accept a little more.
constexpr std::size_t kMaxMessage = 4u << 20;
constexpr milliseconds kCloseDrain{1000};
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::int64_t unix_ms() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string host_header(const SignalEndpoint& ep) {
  bool default_port = (ep.tls && ep.port == "443") || (!ep.tls && ep.port == "80");
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  return default_port ? host : host + ":" + ep.port;
}

std::shared_ptr<ssl::context> make_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // The system trust store (SSL_CERT_FILE / SSL_CERT_DIR are honoured).
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// ---- WebSocket transport: plain or TLS behind one interface ----

class WsTransport {
 public:
  virtual ~WsTransport() = default;
  virtual asio::awaitable<beast::error_code> read(beast::flat_buffer& buf) = 0;
  virtual asio::awaitable<beast::error_code> write(const std::string& bytes) = 0;
  virtual asio::awaitable<void> close() = 0;
  // Tears the TCP connection down at once; pending operations fail.
  virtual void abort() = 0;
};

template <class Next>
class WsImpl final : public WsTransport {
 public:
  template <class... A>
  explicit WsImpl(std::shared_ptr<ssl::context> ctx, A&&... a) : ctx_(std::move(ctx)), ws(std::forward<A>(a)...) {}

  asio::awaitable<beast::error_code> read(beast::flat_buffer& buf) override {
    auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
    co_return ec;
  }
  asio::awaitable<beast::error_code> write(const std::string& bytes) override {
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), tuple_awaitable);
    co_return ec;
  }
  asio::awaitable<void> close() override {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, tuple_awaitable);
    (void)ec;
    abort();
  }
  void abort() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  std::shared_ptr<ssl::context> ctx_;  // outlives the stream that uses it
  websocket::stream<Next> ws;
};

using PlainWs = WsImpl<beast::tcp_stream>;
using TlsWs = WsImpl<ssl::stream<beast::tcp_stream>>;

template <class Ws>
void configure(Ws& ws, const std::string& token, milliseconds timeout) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = timeout;  // also bounds the closing handshake
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;  // the server pings; Beast answers while we read
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(http::field::user_agent, "tessaraloom-agent");
    // The token goes in the header rather than the URL, where proxies and
    // server access logs would keep it.
    req.set(http::field::authorization, "Bearer " + token);
  }));
  ws.binary(true);
  ws.read_message_max(kMaxMessage);
}

template <class Ws>
asio::awaitable<SignalResult<void>> ws_handshake(Ws& ws, const SignalEndpoint& ep, const std::string& target) {
  websocket::response_type res;
  const std::string host = host_header(ep);
  auto [ec] = co_await ws.async_handshake(res, host, target, tuple_awaitable);
  if (ec == websocket::error::upgrade_declined) {
    co_return std::unexpected(SignalError::client(static_cast<std::uint16_t>(res.result_int()), res.body()));
  }
  if (ec) co_return std::unexpected(SignalError::ws("websocket handshake: " + ec.message()));
  co_return SignalResult<void>{};
}

asio::awaitable<SignalResult<std::unique_ptr<WsTransport>>> dial_once(asio::any_io_executor exec, SignalEndpoint ep,
                                                                        std::string target, std::string token,
                                                                        milliseconds timeout) {
  tcp::resolver resolver(exec);
  auto [rec, results] = co_await resolver.async_resolve(ep.host, ep.port, tuple_awaitable);
  if (rec) co_return std::unexpected(SignalError::ws("resolve " + ep.host + ": " + rec.message()));

  if (!ep.tls) {
    auto t = std::make_unique<PlainWs>(nullptr, exec);
    auto& lowest = beast::get_lowest_layer(t->ws);
    lowest.expires_after(timeout);
    auto [cec, endpoint] = co_await lowest.async_connect(results, tuple_awaitable);
    if (cec) co_return std::unexpected(SignalError::ws("connect: " + cec.message()));
    lowest.expires_never();
    configure(t->ws, token, timeout);
    auto hs = co_await ws_handshake(t->ws, ep, target);
    if (!hs) co_return std::unexpected(hs.error());
    co_return std::unique_ptr<WsTransport>(std::move(t));
  }

  auto ctx = make_tls_context();
  auto t = std::make_unique<TlsWs>(ctx, exec, *ctx);
  auto& lowest = beast::get_lowest_layer(t->ws);
  lowest.expires_after(timeout);
  auto [cec, endpoint] = co_await lowest.async_connect(results, tuple_awaitable);
  if (cec) co_return std::unexpected(SignalError::ws("connect: " + cec.message()));
  auto& tls = t->ws.next_layer();
  if (!SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str()))
    co_return std::unexpected(SignalError::ws("cannot set TLS server name"));
  tls.set_verify_callback(ssl::host_name_verification(ep.host));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (hec) co_return std::unexpected(SignalError::ws("TLS handshake: " + hec.message()));
  lowest.expires_never();
  configure(t->ws, token, timeout);
  auto hs = co_await ws_handshake(t->ws, ep, target);
  if (!hs) co_return std::unexpected(hs.error());
  co_return std::unique_ptr<WsTransport>(std::move(t));
}

// Bounds the whole dial, resolution included (tcp_stream limits only cover
// connect and the WebSocket timeout only the upgrade).
asio::awaitable<SignalResult<std::unique_ptr<WsTransport>>> dial(asio::any_io_executor exec, SignalEndpoint ep,
                                                                   std::string target, std::string token,
                                                                   milliseconds timeout) {
  asio::steady_timer timer(exec, timeout);
  auto r = co_await (dial_once(exec, ep, target, token, timeout) || timer.async_wait(tuple_awaitable));
  if (r.index() == 1) {
    co_return std::unexpected(SignalError::timeout(fmt::format("no connection within {} ms", timeout.count())));
  }
  co_return std::move(std::get<0>(r));
}

// ---- HTTP GET for the region settings ----

struct HttpReply {
  unsigned status = 0;
  std::string body;
  std::string cache_control;
};

template <class Stream>
asio::awaitable<SignalResult<HttpReply>> http_exchange(Stream& stream, const SignalEndpoint& ep, const std::string& target,
                                                       const std::string& token) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host_header(ep));
  req.set(http::field::user_agent, "tessaraloom-agent");
  req.set(http::field::authorization, "Bearer " + token);
  auto [wec, wn] = co_await http::async_write(stream, req, tuple_awaitable);
  if (wec) co_return std::unexpected(SignalError::region("request: " + wec.message()));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1u << 20);
  auto [rec, rn] = co_await http::async_read(stream, buf, parser, tuple_awaitable);
  if (rec) co_return std::unexpected(SignalError::region("response: " + rec.message()));
  auto& res = parser.get();
  HttpReply reply;
  reply.status = res.result_int();
  reply.body = res.body();
  reply.cache_control = std::string(res[http::field::cache_control]);
  co_return reply;
}

asio::awaitable<SignalResult<HttpReply>> http_get(asio::any_io_executor exec, SignalEndpoint ep, std::string target,
                                                  std::string token, milliseconds timeout) {
  tcp::resolver resolver(exec);
  asio::steady_timer timer(exec, timeout);
  auto rr = co_await (resolver.async_resolve(ep.host, ep.port, tuple_awaitable) || timer.async_wait(tuple_awaitable));
  if (rr.index() == 1) co_return std::unexpected(SignalError::region("resolve timed out"));
  auto [rec, results] = std::get<0>(rr);
  if (rec) co_return std::unexpected(SignalError::region("resolve " + ep.host + ": " + rec.message()));
  if (!ep.tls) {
    beast::tcp_stream stream(exec);
    stream.expires_after(timeout);
    auto [cec, e] = co_await stream.async_connect(results, tuple_awaitable);
    if (cec) co_return std::unexpected(SignalError::region("connect: " + cec.message()));
    auto r = co_await http_exchange(stream, ep, target, token);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return r;
  }
  auto ctx = make_tls_context();
  ssl::stream<beast::tcp_stream> stream(exec, *ctx);
  beast::get_lowest_layer(stream).expires_after(timeout);
  auto [cec, e] = co_await beast::get_lowest_layer(stream).async_connect(results, tuple_awaitable);
  if (cec) co_return std::unexpected(SignalError::region("connect: " + cec.message()));
  if (!SSL_set_tlsext_host_name(stream.native_handle(), ep.host.c_str()))
    co_return std::unexpected(SignalError::region("cannot set TLS server name"));
  stream.set_verify_callback(ssl::host_name_verification(ep.host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (hec) co_return std::unexpected(SignalError::region("TLS handshake: " + hec.message()));
  co_return co_await http_exchange(stream, ep, target, token);
}

// ---- Region URL provider: process-wide cache per server ----

struct CachedRegions {
  std::vector<RegionInfo> regions;
  Clock::time_point fresh_until;
};

std::mutex g_region_mu;
std::map<std::string, CachedRegions>& region_cache() {
  static std::map<std::string, CachedRegions> cache;
  return cache;
}

// `refresh` skips a fresh cached list: the server has just said the list we
// hold does not fit (451, the project is pinned to other regions).
asio::awaitable<SignalResult<std::vector<RegionInfo>>> region_urls(asio::any_io_executor exec, const SignalEndpoint& ep,
                                                                    const std::string& token, milliseconds timeout,
                                                                    bool refresh) {
  const std::string key = ep.host + ":" + ep.port;
  if (!refresh) {
    std::lock_guard lock(g_region_mu);
    auto it = region_cache().find(key);
    if (it != region_cache().end() && Clock::now() < it->second.fresh_until) co_return it->second.regions;
  }
  const std::string target = region_settings_target(ep);
  auto reply = co_await http_get(exec, ep, target, token, timeout);
  SignalResult<std::vector<RegionInfo>> fetched = [&]() -> SignalResult<std::vector<RegionInfo>> {
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200)
      return std::unexpected(SignalError::region(fmt::format("region settings request failed (HTTP {})", reply->status)));
    auto parsed = parse_region_settings(reply->body);
    if (!parsed) return std::unexpected(SignalError::region(parsed.error().full()));
    return *parsed;
  }();
  std::lock_guard lock(g_region_mu);
  if (fetched) {
    region_cache()[key] = {*fetched, Clock::now() + cache_max_age(reply->cache_control)};
    co_return fetched;
  }
  auto it = region_cache().find(key);
  if (it != region_cache().end() && !it->second.regions.empty()) {
    log::warn(kRegionTarget, "region fetch failed ({}); using stale cached regions for {}", fetched.error().text(), key);
    co_return it->second.regions;
  }
  co_return fetched;
}

bool is_queueable(const livekit::SignalRequest& r) {
  using R = livekit::SignalRequest;
  switch (r.message_case()) {
    case R::kOffer:
    case R::kAnswer:
    case R::kTrickle:
    case R::kSyncState:
    case R::kLeave:
    case R::kPing:
    case R::kPingReq:
      return false;
    default:
      return true;
  }
}

livekit::ClientInfo::SDK sdk_number(const std::string& sdk) {
  static const std::map<std::string, livekit::ClientInfo::SDK> table = {
      {"js", livekit::ClientInfo::JS},         {"swift", livekit::ClientInfo::SWIFT},
      {"ios", livekit::ClientInfo::SWIFT},     {"android", livekit::ClientInfo::ANDROID},
      {"flutter", livekit::ClientInfo::FLUTTER}, {"go", livekit::ClientInfo::GO},
      {"unity", livekit::ClientInfo::UNITY},   {"reactnative", livekit::ClientInfo::REACT_NATIVE},
      {"rust", livekit::ClientInfo::RUST},     {"python", livekit::ClientInfo::PYTHON},
      {"cpp", livekit::ClientInfo::CPP},       {"unityweb", livekit::ClientInfo::UNITY_WEB},
      {"node", livekit::ClientInfo::NODE},     {"esp32", livekit::ClientInfo::ESP32}};
  auto it = table.find(sdk);
  return it == table.end() ? livekit::ClientInfo::UNKNOWN : it->second;
}

std::string wrapped_join_request(const SignalOptions& o, const std::optional<livekit::SessionDescription>& offer,
                                 bool reconnect, const std::string& participant_sid) {
  livekit::JoinRequest jr;
  auto* ci = jr.mutable_client_info();
  ci->set_sdk(sdk_number(o.sdk));
  ci->set_version(o.sdk_version);
  ci->set_protocol(signal_protocol_version);
  ci->set_client_protocol(o.legacy_client_protocol ? 1 : 2);
  if (!o.other_sdks.empty()) ci->set_other_sdks(o.other_sdks);
  auto* cs = jr.mutable_connection_settings();
  // Unset means false on this path, unlike the query path.
  cs->set_auto_subscribe(o.auto_subscribe);
  cs->set_adaptive_stream(o.adaptive_stream);
  if (offer) *jr.mutable_publisher_offer() = *offer;
  if (reconnect) {
    jr.set_reconnect(true);
    jr.set_participant_sid(participant_sid);
  }
  livekit::WrappedJoinRequest w;
  w.set_compression(livekit::WrappedJoinRequest::NONE);
  w.set_join_request(jr.SerializeAsString());
  return base64_url_encode(w.SerializeAsString());
}

JoinQuery v1_query(std::string join_request) {
  JoinQuery q;
  q.join_request = std::move(join_request);
  return q;
}

JoinQuery resume_query(const std::string& sid) {
  JoinQuery q;
  q.reconnect = true;
  q.participant_sid = sid;
  return q;
}

}  // namespace

// ---- Client state ----

namespace {

struct Connection {
  explicit Connection(asio::any_io_executor exec)
      : inbox(exec, std::numeric_limits<std::size_t>::max()), drained(exec) {}
  std::unique_ptr<WsTransport> ws;
  // Messages before the join or reconnect response go here, to the waiting
  // connect or restart; afterwards they go straight to the event queue.
  asio::experimental::concurrent_channel<void(beast::error_code, livekit::SignalResponse)> inbox;
  bool forwarding = false;
  bool open = true;
  bool intentional = false;  // closed by us: not reported as an event
  std::string close_reason;
  Clock::time_point last_pong = Clock::now();
  std::deque<std::string> outbox;
  bool writing = false;
  asio::steady_timer drained;
};

}  // namespace

struct SignalClient::State : std::enable_shared_from_this<SignalClient::State> {
  explicit State(asio::any_io_executor ex) : exec(asio::make_strand(ex)) {}

  asio::strand<asio::any_io_executor> exec;
  SignalOptions options;
  SignalEndpoint ep;
  bool single_pc = false;

  mutable std::mutex mu;  // url and token are read from other threads
  std::string url;
  std::string token;

  std::shared_ptr<Connection> conn;
  tl::async::Queue<SignalEvent>::Sender events;
  std::atomic<bool> stream_up{false};
  bool reconnecting = false;
  bool closed = false;
  std::deque<livekit::SignalRequest> queued;
  int ping_interval_s = 0;
  int ping_timeout_s = 0;
  std::int64_t rtt_ms = 0;

  // A closed queue (receiver gone or client closed) drops the event.
  void push_event(SignalEvent ev) { (void)events.push(std::move(ev)); }

  std::string current_token() const {
    std::lock_guard lock(mu);
    return token;
  }

  // -- per-connection coroutines, all on the strand --

  void start_reader(std::shared_ptr<Connection> c) {
    asio::co_spawn(exec, read_loop(shared_from_this(), std::move(c)), asio::detached);
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<State> s, std::shared_ptr<Connection> c) {
    beast::flat_buffer buf;
    for (;;) {
      auto ec = co_await c->ws->read(buf);
      if (ec) {
        s->connection_lost(c, ec);
        co_return;
      }
      livekit::SignalResponse msg;
      auto data = buf.cdata();
      bool ok = msg.ParseFromArray(data.data(), static_cast<int>(data.size()));
      std::size_t size = buf.size();
      buf.consume(size);
      if (!ok) {
        log::warn(kTarget, "dropping undecodable signal message ({} bytes)", size);
        continue;
      }
      if (!c->forwarding) {
        (void)c->inbox.try_send(beast::error_code{}, std::move(msg));
        continue;
      }
      s->deliver(*c, std::move(msg));
    }
  }

  void deliver(Connection& c, livekit::SignalResponse msg) {
    using M = livekit::SignalResponse;
    switch (msg.message_case()) {
      case M::kPongResp:
        c.last_pong = Clock::now();
        rtt_ms = std::max<std::int64_t>(0, unix_ms() - msg.pong_resp().last_ping_timestamp());
        break;
      case M::kPong:
        c.last_pong = Clock::now();
        break;
      case M::kRefreshToken: {
        // A resume must present the newest token: the server checks it again.
        std::lock_guard lock(mu);
        token = msg.refresh_token();
        break;
      }
      default:
        break;
    }
    if (log::enabled(log::Level::trace, kTarget)) log::trace(kTarget, "received: {}", render(msg));
    push_event(std::move(msg));
  }

  void connection_lost(const std::shared_ptr<Connection>& c, const beast::error_code& ec) {
    if (!c->open) return;
    c->open = false;
    if (conn == c) stream_up = false;
    if (c->close_reason.empty()) {
      if (ec == websocket::error::closed) {
        c->close_reason = "connection closed by the server";
      } else {
        c->close_reason = ec.message();
      }
    }
    if (!c->forwarding) {
      // Closing the channel would discard what it still buffers (a leave or
      // a join the handshake has not taken yet); an end marker behind them
      // keeps them readable.
      (void)c->inbox.try_send(asio::error::connection_aborted, livekit::SignalResponse{});
      return;
    }
    if (c->intentional) return;
    log::warn(kTarget, "signal connection lost: {}", c->close_reason);
    push_event(SignalClosed{c->close_reason});
  }

  static asio::awaitable<void> keepalive(std::shared_ptr<State> s, std::shared_ptr<Connection> c) {
    const int interval_s = s->ping_interval_s;
    const int timeout_s = s->ping_timeout_s;
    if (interval_s <= 0) co_return;
    asio::steady_timer timer(s->exec);
    const auto interval = std::chrono::seconds(interval_s);
    const auto timeout = std::chrono::seconds(timeout_s);
    c->last_pong = Clock::now();
    auto next_ping = Clock::now() + interval;
    while (c->open) {
      auto now = Clock::now();
      if (timeout_s > 0 && now >= c->last_pong + timeout) {
        c->close_reason = fmt::format("no pong from the server within {} s", timeout_s);
        log::warn(kTarget, "signal connection ping timed out");
        c->ws->abort();
        co_return;
      }
      if (now >= next_ping) {
        livekit::SignalRequest ping;
        ping.mutable_ping_req()->set_timestamp(unix_ms());
        ping.mutable_ping_req()->set_rtt(s->rtt_ms);
        s->write(c, ping);
        next_ping = now + interval;
      }
      auto wake = next_ping;
      if (timeout_s > 0) wake = std::min(wake, c->last_pong + timeout);
      timer.expires_at(wake);
      co_await timer.async_wait(tuple_awaitable);
    }
  }

  void write(const std::shared_ptr<Connection>& c, const livekit::SignalRequest& req) {
    if (log::enabled(log::Level::trace, kTarget) && req.message_case() != livekit::SignalRequest::kPingReq)
      log::trace(kTarget, "sending: {}", render(req));
    c->outbox.push_back(req.SerializeAsString());
    if (!c->writing) {
      c->writing = true;
      asio::co_spawn(exec, write_loop(shared_from_this(), c), asio::detached);
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<State> s, std::shared_ptr<Connection> c) {
    while (!c->outbox.empty()) {
      std::string bytes = std::move(c->outbox.front());
      c->outbox.pop_front();
      auto ec = co_await c->ws->write(bytes);
      if (ec) {
        log::debug(kTarget, "signal request not sent: {}", ec.message());
        c->outbox.clear();
      }
    }
    c->writing = false;
    c->drained.cancel();
  }

  // -- handshakes --

  // Waits for the first message the caller accepts; `accept` returns true to
  // take it, false to drop it and keep waiting.
  template <class Accept>
  static asio::awaitable<SignalResult<livekit::SignalResponse>> first_message(std::shared_ptr<Connection> c,
                                                                            asio::any_io_executor exec,
                                                                            milliseconds timeout, Accept accept) {
    asio::steady_timer timer(exec, timeout);
    for (;;) {
      auto r = co_await (c->inbox.async_receive(tuple_awaitable) || timer.async_wait(tuple_awaitable));
      if (r.index() == 1) {
        co_return std::unexpected(SignalError::timeout(fmt::format("no answer from the server within {} ms",
                                                                   timeout.count())));
      }
      auto [ec, msg] = std::move(std::get<0>(r));
      if (ec) {
        co_return std::unexpected(SignalError::ws("connection closed before the first message: " + c->close_reason));
      }
      if (accept(msg)) co_return std::move(msg);
    }
  }

  // Switches a connection to forwarding: what arrived after the first message
  // goes to the event queue ahead of anything later.
  void go_live(const std::shared_ptr<Connection>& c) {
    c->forwarding = true;
    for (;;) {
      bool got = c->inbox.try_receive([&](beast::error_code ec, livekit::SignalResponse m) {
        if (!ec) deliver(*c, std::move(m));
      });
      if (!got) break;
    }
    conn = c;
    stream_up = c->open;
    if (!c->open) {
      // Lost while the handshake finished: report it now that it counts.
      push_event(SignalClosed{c->close_reason});
      return;
    }
    asio::co_spawn(exec, keepalive(shared_from_this(), c), asio::detached);
  }
};

namespace {

using JoinedResult = SignalResult<SignalClient::Joined>;

asio::awaitable<SignalResult<std::shared_ptr<Connection>>> open_connection(std::shared_ptr<SignalClient::State> s,
                                                                             std::string target) {
  std::string token = s->current_token();
  // The join request of the single-connection path carries a whole offer:
  // its size says enough in a log line.
  std::string shown = redact_url(target);
  if (auto pos = shown.find("join_request="); pos != std::string::npos)
    shown = fmt::format("{}<{} bytes>", shown.substr(0, pos + 13), shown.size() - pos - 13);
  log::debug(kTarget, "connecting to {}{}{}", s->ep.tls ? "wss://" : "ws://", host_header(s->ep), shown);
  auto ws = co_await dial(s->exec, s->ep, target, token, s->options.connect_timeout);
  if (!ws) co_return std::unexpected(ws.error().without_secret(token));
  auto c = std::make_shared<Connection>(s->exec);
  c->ws = std::move(*ws);
  s->start_reader(c);
  co_return c;
}

void drop_connection(const std::shared_ptr<Connection>& c) {
  c->intentional = true;
  if (c->ws) c->ws->abort();
}

asio::awaitable<JoinedResult> connect_once(asio::any_io_executor exec, std::string url, std::string token,
                                           SignalOptions options,
                                           std::optional<livekit::SessionDescription> offer) {
  auto ep = parse_signal_url(url);
  if (!ep) co_return std::unexpected(SignalError::url(ep.error().message() + " (" + redact_url(url) + ")"));

  auto s = std::make_shared<SignalClient::State>(exec);
  s->options = options;
  s->ep = *ep;
  s->url = url;
  s->token = token;
  auto [events_tx, events_rx] = tl::async::Queue<SignalEvent>::create();
  s->events = std::move(events_tx);

  // Everything below runs on the client's strand.
  auto body = [s, offer, events_rx = std::move(events_rx)]() mutable -> asio::awaitable<JoinedResult> {
        SignalResult<std::shared_ptr<Connection>> c = std::unexpected(SignalError::closed("not connected"));
        // Arguments are built before each co_await: GCC 12 mishandles
        // temporaries with destructors inside co_await expressions.
        const std::string v1_target =
            signal_target(s->ep, s->options, v1_query(wrapped_join_request(s->options, offer, false, "")));
        const std::string plain_target = signal_target(s->ep, s->options, {});
        if (s->options.single_peer_connection) {
          c = co_await open_connection(s, v1_target);
          // Servers before the single-connection path answer 404 with a
          // generic body; "requested room does not exist" is a real refusal.
          if (!c && c.error().kind() == SignalError::Kind::client && c.error().status() == 404 &&
              c.error().text().find("requested room does not exist") == std::string::npos) {
            log::info(kTarget, "server has no single peer connection path; joining with two peer connections");
            c = co_await open_connection(s, plain_target);
          } else if (c) {
            s->single_pc = true;
          }
        } else {
          c = co_await open_connection(s, plain_target);
        }
        if (!c) co_return std::unexpected(c.error());

        auto first = co_await SignalClient::State::first_message(*c, s->exec, s->options.connect_timeout,
                                                                 [](const livekit::SignalResponse&) { return true; });
        if (!first) {
          drop_connection(*c);
          co_return std::unexpected(first.error());
        }
        if (first->has_leave()) {
          drop_connection(*c);
          co_return std::unexpected(
              SignalError::leave_during_join(first->leave().reason(), first->leave().action()));
        }
        if (!first->has_join()) {
          drop_connection(*c);
          co_return std::unexpected(SignalError::protocol("expected JoinResponse, got " + message_kind(*first)));
        }
        livekit::JoinResponse join = std::move(*first->mutable_join());
        s->ping_interval_s = join.ping_interval();
        s->ping_timeout_s = join.ping_timeout();
        s->go_live(*c);
        SignalClient::Joined out{std::make_shared<SignalClient>(s), std::move(join), std::move(events_rx)};
        co_return out;
  };
  co_return co_await asio::co_spawn(s->exec, std::move(body), asio::use_awaitable);
}

}  // namespace

asio::awaitable<JoinedResult> SignalClient::connect(asio::any_io_executor exec, std::string url, std::string token,
                                                    SignalOptions options,
                                                    std::optional<livekit::SessionDescription> publisher_offer) {
  bool cloud = is_cloud_host(url);
  co_return co_await connect_with_region_fallback(exec, std::move(url), std::move(token), std::move(options),
                                                  std::move(publisher_offer), cloud);
}

asio::awaitable<JoinedResult> SignalClient::connect_with_region_fallback(
    asio::any_io_executor exec, std::string url, std::string token, SignalOptions options,
    std::optional<livekit::SessionDescription> publisher_offer, bool region_fallback) {
  auto r = co_await connect_once(exec, url, token, options, publisher_offer);
  // The same token is refused everywhere, so a 401/403 ends it here.
  if (r || !region_fallback || r.error().is_auth_refusal()) co_return r;

  log::warn(kTarget, "unexpected signal error: {}", r.error().text());
  auto ep = parse_signal_url(url);
  if (!ep) co_return r;
  const bool pinned_elsewhere = r.error().kind() == SignalError::Kind::client && r.error().status() == 451;
  auto regions = co_await region_urls(exec, *ep, token, options.connect_timeout, pinned_elsewhere);
  if (!regions) {
    log::error(kRegionTarget, "failed to fetch region urls: {}; surfacing original connection error",
               regions.error().text());
    co_return r;
  }
  for (const auto& region : *regions) {
    auto rep = parse_signal_url(region.url);
    if (!rep || (rep->host == ep->host && rep->port == ep->port)) continue;
    log::info(kTarget, "fallback connection to: {}", redact_url(region.url));
    auto attempt = co_await connect_once(exec, region.url, token, options, publisher_offer);
    if (attempt) co_return attempt;
    log::warn(kTarget, "fallback to {} failed: {}", redact_url(region.url), attempt.error().text());
    r = std::move(attempt);
    if (r.error().is_auth_refusal()) break;
  }
  co_return r;
}

// A client dropped without close() must not keep its socket and tasks alive.
SignalClient::~SignalClient() {
  auto s = s_;
  asio::post(s->exec, [s] {
    if (s->closed) return;
    s->closed = true;
    s->queued.clear();
    if (s->conn) drop_connection(s->conn);
    s->stream_up = false;
    s->events.close();
  });
}

asio::awaitable<void> SignalClient::send(livekit::SignalRequest request) {
  auto s = s_;
  auto body = [s, request = std::move(request)]() mutable -> asio::awaitable<void> {
        if (s->closed) {
          log::debug(kTarget, "dropping {} request: client closed", message_kind(request));
          co_return;
        }
        bool live = s->conn && s->conn->open;
        if ((s->reconnecting || !live) && is_queueable(request)) {
          s->queued.push_back(std::move(request));
          co_return;
        }
        if (!live) {
          log::debug(kTarget, "dropping {} request: no signal connection", message_kind(request));
          co_return;
        }
        s->write(s->conn, request);
  };
  co_await asio::co_spawn(s->exec, std::move(body), asio::use_awaitable);
}

asio::awaitable<SignalResult<livekit::ReconnectResponse>> SignalClient::restart(std::string participant_sid) {
  auto s = s_;
  auto body = [s, sid = std::move(participant_sid)]() -> asio::awaitable<SignalResult<livekit::ReconnectResponse>> {
        if (s->closed) co_return std::unexpected(SignalError::closed("restart after close"));
        s->reconnecting = true;
        if (s->conn) {
          drop_connection(s->conn);
          s->conn->open = false;
          s->conn.reset();
        }
        s->stream_up = false;
        const std::string target =
            s->single_pc ? signal_target(s->ep, s->options,
                                         v1_query(wrapped_join_request(s->options, std::nullopt, true, sid)))
                         : signal_target(s->ep, s->options, resume_query(sid));
        auto c = co_await open_connection(s, target);
        if (!c) co_return std::unexpected(c.error());
        auto first = co_await SignalClient::State::first_message(
            *c, s->exec, s->options.connect_timeout, [](const livekit::SignalResponse& m) {
              if (m.has_reconnect() || m.has_leave()) return true;
              log::warn(kTarget, "signal message arrived before ReconnectResponse, dropping: {}", render(m));
              return false;
            });
        if (!first) {
          drop_connection(*c);
          co_return std::unexpected(first.error());
        }
        if (first->has_leave()) {
          drop_connection(*c);
          co_return std::unexpected(
              SignalError::leave_during_reconnect(first->leave().reason(), first->leave().action()));
        }
        if (s->closed) {
          drop_connection(*c);
          co_return std::unexpected(SignalError::closed("closed during restart"));
        }
        livekit::ReconnectResponse resp = std::move(*first->mutable_reconnect());
        s->go_live(*c);
        co_return resp;
  };
  co_return co_await asio::co_spawn(s->exec, std::move(body), asio::use_awaitable);
}

asio::awaitable<void> SignalClient::flush_queue() {
  auto s = s_;
  auto body = [s]() -> asio::awaitable<void> {
        s->reconnecting = false;
        if (!s->conn || !s->conn->open) co_return;
        while (!s->queued.empty()) {
          s->write(s->conn, s->queued.front());
          s->queued.pop_front();
        }
  };
  co_await asio::co_spawn(s->exec, std::move(body), asio::use_awaitable);
}

bool SignalClient::has_stream() const { return s_->stream_up.load(); }

asio::awaitable<void> SignalClient::close() {
  auto s = s_;
  auto body = [s]() -> asio::awaitable<void> {
        if (s->closed) co_return;
        s->closed = true;
        s->queued.clear();
        auto c = s->conn;
        if (c && c->open) {
          c->intentional = true;
          if (c->writing) {
            // Let a final LeaveRequest reach the server.
            c->drained.expires_after(kCloseDrain);
            co_await c->drained.async_wait(tuple_awaitable);
          }
          co_await c->ws->close();
        }
        s->stream_up = false;
        s->events.close();
  };
  co_await asio::co_spawn(s->exec, std::move(body), asio::use_awaitable);
}

std::string SignalClient::url() const {
  std::lock_guard lock(s_->mu);
  return s_->url;
}

std::string SignalClient::token() const { return s_->current_token(); }

bool SignalClient::single_pc_mode() const { return s_->single_pc; }

}  // namespace tl::signal
