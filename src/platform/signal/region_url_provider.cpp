#include "platform/signal/region_url_provider.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/input_limits.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/race.hpp"
#include "platform/websocket/tls_context.hpp"
#include "platform/websocket/web_socket.hpp"

namespace tl::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct HttpReply {
  unsigned status = 0;
  std::string body;
  std::string cache_control;
};

std::string host_of(const SignalEndpoint& ep) { return tl::ws::host_header({ep.host, ep.port, ep.tls}); }

template <class Stream>
asio::awaitable<SignalResult<HttpReply>> http_exchange(Stream& stream, const SignalEndpoint& ep,
                                                       const std::string& target, const std::string& token) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host_of(ep));
  req.set(http::field::user_agent, "tessaraloom-agent");
  req.set(http::field::authorization, "Bearer " + token);
  auto [wec, wn] = co_await http::async_write(stream, req, tuple_awaitable);
  if (wec) co_return std::unexpected(SignalError::region("request: " + wec.message()));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(limits::region_settings_bytes);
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
                                                  std::string token, milliseconds timeout,
                                                  std::optional<std::string> ca_file) {
  tcp::resolver resolver(exec);
  auto resolving = resolver.async_resolve(ep.host, ep.port, tuple_awaitable);
  auto rr = co_await tl::async::with_timeout(timeout, std::move(resolving));
  if (!rr) co_return std::unexpected(SignalError::region("resolve timed out"));
  auto [rec, results] = *rr;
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
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = tl::ws::client_tls_context(ca_file);
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(SignalError::region("CA file: " + e.code().message()));
  }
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

}  // namespace

std::optional<std::vector<RegionInfo>> RegionCache::fresh(const std::string& server,
                                                          tl::async::Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(server);
  if (it == entries_.end() || now >= it->second.fresh_until) return std::nullopt;
  return it->second.regions;
}

std::optional<std::vector<RegionInfo>> RegionCache::stale(const std::string& server) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(server);
  if (it == entries_.end() || it->second.regions.empty()) return std::nullopt;
  return it->second.regions;
}

void RegionCache::store(const std::string& server, std::vector<RegionInfo> regions,
                        tl::async::Clock::time_point fresh_until) {
  std::lock_guard lock(mutex_);
  entries_[server] = Entry{std::move(regions), fresh_until};
}

asio::awaitable<SignalResult<std::vector<RegionInfo>>> region_urls(asio::any_io_executor exec, SignalEndpoint ep,
                                                                   std::string token, milliseconds timeout,
                                                                   std::optional<std::string> ca_file, bool refresh,
                                                                   RegionCache& cache) {
  const std::string key = ep.host + ":" + ep.port;
  if (!refresh) {
    if (auto cached = cache.fresh(key, tl::async::now(exec))) co_return std::move(*cached);
  }
  const std::string target = region_settings_target(ep);
  auto reply = co_await http_get(exec, ep, target, token, timeout, ca_file);
  SignalResult<std::vector<RegionInfo>> fetched = [&]() -> SignalResult<std::vector<RegionInfo>> {
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200)
      return std::unexpected(
          SignalError::region(fmt::format("region settings request failed (HTTP {})", reply->status)));
    auto parsed = parse_region_settings(reply->body);
    if (!parsed) return std::unexpected(SignalError::region(parsed.error().full()));
    return *parsed;
  }();
  if (fetched) {
    // cache_max_age is capped, so the sum stays far inside the clock's range.
    cache.store(key, *fetched, tl::async::now(exec) + cache_max_age(reply->cache_control));
    co_return fetched;
  }
  if (auto stale = cache.stale(key)) {
    log::warn(log::target::region_url_provider, "region fetch failed ({}); using stale cached regions for {}",
              fetched.error().text(), key);
    co_return std::move(*stale);
  }
  co_return fetched;
}

}  // namespace tl::signal
