#pragma once
// The HTTP client backend requests go through. Transfers run on a single
// libcurl multi worker thread that the client owns; callers await them as Asio
// operations, and cancelling the awaiting operation (a caller's deadline, a
// lost race) aborts the transfer in flight at once instead of leaving it
// running.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "base/process_libraries.hpp"

namespace tl::core {

enum class HttpMethod { get, post, patch, put, delete_ };

// Most body bytes a response may carry unless its caller sets another limit.
// A larger announced Content-Length is refused when the head arrives, and a
// body without one is cut off once it passes the limit, so a hostile or
// broken server cannot make the agent buffer without bound. The failure is
// "Could not read HTTP response" with the kind too_large.
inline constexpr std::uint64_t kDefaultBodyLimit = 16ull * 1024 * 1024;

// Limits libcurl keeps on one transfer; a zero leaves that limit out. Either
// passing ends the transfer as "HTTP request timed out" (kind timed_out).
struct TransferLimits {
  std::chrono::milliseconds connect{0};
  // No byte moving either way for this long; whole seconds.
  std::chrono::seconds stall{0};
};

std::string_view http_method_name(HttpMethod method);

// Extra request headers, name to value, sent in the map's order.
using HttpHeaders = std::map<std::string, std::string>;

// One call to the backend API: `path` is joined onto the API base URL and a
// non-empty `token` travels in "X-API-TOKEN".
struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string path;
  std::optional<std::vector<std::string>> query;
  std::optional<std::string> body;
  std::optional<HttpHeaders> headers;
  std::string token;
};

// A response whose body has not been judged yet. The body was transferred
// with the response; a failure while transferring it is kept here and
// reported by `read_body`, so a response head always reaches the caller.
class HttpResponse {
 public:
  HttpResponse() = default;
  HttpResponse(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body,
               std::optional<Failure> body_error)
      : status_(status), headers_(std::move(headers)), body_(std::move(body)), body_error_(std::move(body_error)) {}

  int status() const { return status_; }
  // Headers of the final response, names as the server wrote them.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The whole body as text (invalid UTF-8 replaced with U+FFFD), or the
  // failure that interrupted it.
  Result<std::string> read_body() &&;
  // The whole body's bytes unchanged, or the failure that interrupted it.
  Result<std::string> read_bytes() &&;

 private:
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::optional<Failure> body_error_;
};

class HttpClient;
using HttpClientHandle = std::shared_ptr<HttpClient>;

struct HttpClientOptions {
  // Sent as "User-Agent" with every request; none when empty. A caller that
  // must not share the backend's settings (the updater) builds its own client.
  std::string user_agent;
};

// Owns the worker thread. `stop()` (also at destruction) ends every transfer
// in flight, completes its waiter with "HTTP request cancelled" (kind
// cancelled), and joins the worker; requests made after it fail the same way.
// A waiter whose runtime goes away first is dropped, never posted to.
class HttpClient {
 public:
  // Trusts the CA file of the profile's hosts when one is set. Fails with
  // "Cannot initialize HTTP client".
  static Result<HttpClientHandle> create(HttpClientOptions options = {});
  virtual ~HttpClient() = default;
  virtual void stop() = 0;

 protected:
  HttpClient() = default;
};

// A use of libcurl's process-wide state, begun on the first. Never ended:
// curl_global_cleanup must not run while any other thread of the process
// does, and the agent always has others.
Result<LibraryUse> use_curl();

// The API base URL of the built-in server profile.
std::string api_base_url();

std::string join_url(std::string_view base, std::string_view path);

// Percent-encodes what may not stand literally in a URL query; tab, line feed
// and carriage return are dropped, as URL parsers do.
std::string encode_query(std::string_view query);

// Removes every header named "x-api-token" in any letter case.
void remove_api_token_headers(HttpHeaders& headers);

boost::asio::awaitable<Result<HttpResponse>> send_http_request(
    HttpMethod method, std::string url, std::optional<std::vector<std::string>> query, std::optional<std::string> body,
    std::optional<HttpHeaders> headers, HttpClientHandle client, std::uint64_t body_limit = kDefaultBodyLimit,
    TransferLimits limits = {});

// The body text for a 2xx status, else a short message that names the status
// code; the body's own words never reach users. A 401 or 403 is marked
// auth_rejected with its status.
boost::asio::awaitable<Result<std::string>> check_http_status(HttpResponse response);

// Text form of a status for diagnostics: "200 OK", "599 <unknown status code>".
std::string http_status_text(int status);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tl::core
