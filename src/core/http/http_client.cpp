#include "core/http/http_client.hpp"

#include "base/ascii.hpp"

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/utf8.hpp"
#include "core/http/http_error.hpp"
#include "core/profile/server_profile.hpp"
#include "core/records/error_response.hpp"
#include "platform/os/openssl_library.hpp"

namespace asio = boost::asio;

namespace tl::core {
namespace {
constexpr long kMaxRedirects = 10;

using ascii::iequals;

bool valid_header_name(std::string_view name) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0 && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!((u >= 32 && u != 127) || u == '\t')) return false;
  }
  return true;
}

// Scheme, host and port of a URL, the port made explicit.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin& o) const { return scheme == o.scheme && iequals(host, o.host) && port == o.port; }
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string s = scheme;
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      out = Origin{s, host, port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

// The URL standard's special-query set, the one http and https URLs use: the
// query set plus "'".
std::string encode_query(std::string_view q) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : q) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'') {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Parses and checks a request URL, merging the query items into it.
Result<std::string> prepare_url(const std::string& url, const std::optional<std::vector<std::string>>& query) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail("Invalid HTTP URL");
  struct Cleanup {
    CURLU* u;
    ~Cleanup() { curl_url_cleanup(u); }
  } cleanup{u};
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail("Invalid HTTP URL");
  char* scheme = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return fail("Invalid HTTP URL");
  std::string s = scheme;
  curl_free(scheme);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s != "http" && s != "https") return fail("Invalid HTTP URL");
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, 0) == CURLUE_OK) {
      bool present = v != nullptr && *v != '\0';
      curl_free(v);
      if (present) return fail("Invalid HTTP URL");
    }
  }
  if (query && !query->empty()) {
    std::string q;
    char* existing = nullptr;
    if (curl_url_get(u, CURLUPART_QUERY, &existing, 0) == CURLUE_OK && existing != nullptr && *existing != '\0') {
      q = existing;
      q += '&';
    }
    curl_free(existing);
    for (size_t i = 0; i < query->size(); ++i) {
      if (i > 0) q += '&';
      q += (*query)[i];
    }
    if (curl_url_set(u, CURLUPART_QUERY, encode_query(q).c_str(), 0) != CURLUE_OK) return fail("Invalid HTTP URL");
  }
  char* full = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &full, 0) != CURLUE_OK) return fail("Invalid HTTP URL");
  std::string result = full;
  curl_free(full);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// The awaiting side of a transfer: the completion that posts the result to the
// waiter's executor. The worker calls it under `mu`; the waiter's execution
// context takes it away under `mu` when it shuts down, so a result is never
// posted into a context that is being destroyed.

struct Waiter {
  std::mutex mu;
  std::move_only_function<void(Result<HttpResponse>)> done;

  // Posts the result unless the waiter's context went away first.
  void complete(Result<HttpResponse> result) {
    std::move_only_function<void(Result<HttpResponse>)> fn;
    {
      std::lock_guard lock(mu);
      if (!done) return;
      done(std::move(result));
      fn = std::move(done);
      done = nullptr;
    }
  }

  // What a shutting-down context calls: the completion (and the coroutine it
  // would resume) is destroyed, outside the lock, without running.
  void abandon() {
    std::move_only_function<void(Result<HttpResponse>)> fn;
    std::lock_guard lock(mu);
    fn = std::move(done);
    done = nullptr;
  }
};

namespace {

// Per execution context: the waiters whose completion would be posted there.
// Asio shuts services down before it frees the context's queues, and in the
// reverse order of their creation, so this one runs while the scheduler the
// completions track still exists.
class PendingWaiters : public asio::execution_context::service {
 public:
  using key_type = PendingWaiters;
  static asio::execution_context::id id;

  explicit PendingWaiters(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // False once the context shut down: the waiter must not be posted to.
  bool add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& x) { return x.expired(); });
    waiters_.push_back(w);
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      waiters.swap(waiters_);
    }
    for (auto& weak : waiters) {
      if (auto w = weak.lock()) w->abandon();
    }
  }

  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

asio::execution_context::id PendingWaiters::id;

Failure cancelled_failure() { return Failure("HTTP request cancelled").with_kind(FailureKind::cancelled); }

}  // namespace

// ---------------------------------------------------------------------------
// One transfer: what to send, what came back, and how to hand the result to
// the awaiting task. Touched only by the worker thread once started.

struct Transfer {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Requests carrying a token, credentials or a body follow redirects only
  // within their own origin, so neither reaches another host or plain http.
  bool guarded = false;
  std::optional<Origin> origin;
  long redirects = 0;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  int status = 0;
  bool head_complete = false;
  std::vector<std::pair<std::string, std::string>> response_headers;
  std::string response_body;
  std::uint64_t body_limit = kDefaultBodyLimit;
  bool body_too_large = false;
  TransferLimits limits;

  std::shared_ptr<Waiter> waiter;
};

namespace {

// The final head's Content-Length, or 0 when it has none or it is unreadable.
std::uint64_t announced_length(const Transfer& t) {
  for (const auto& [name, value] : t.response_headers) {
    if (!iequals(name, "content-length")) continue;
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return 0;
      if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response_headers.clear();
    t->head_complete = false;
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->status >= 200) t->head_complete = true;
    // A redirect's body is skipped by libcurl when it follows it; any other
    // final head announcing more than the limit ends the transfer at once.
    bool followed = !t->guarded && t->status >= 300 && t->status < 400;
    if (t->head_complete && !followed && announced_length(*t) > t->body_limit) {
      t->body_too_large = true;
      return 0;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->head_complete = true;
  const size_t n = size * count;
  if (n > t->body_limit - t->response_body.size()) {
    // Returning fewer bytes than given makes libcurl abort the transfer.
    t->body_too_large = true;
    return 0;
  }
  t->response_body.append(data, n);
  return n;
}

// ---------------------------------------------------------------------------

Result<> begin_curl() {
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return fail(Failure::context("Cannot initialize HTTP client", curl_easy_strerror(rc)));
  return {};
}

const LibraryDriver& curl_library() {
  // libcurl's TLS is OpenSSL's.
  static const auto* driver = new LibraryDriver{Library::curl, "libcurl", &begin_curl, {}, {&os::openssl_library()}};
  return *driver;
}

class CurlHttpClient final : public HttpClient {
 public:
  static Result<std::shared_ptr<CurlHttpClient>> create(HttpClientOptions options) {
    auto curl = use_curl();
    if (!curl) return fail("Cannot initialize HTTP client");
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return fail("Cannot initialize HTTP client");
    auto client = std::shared_ptr<CurlHttpClient>(new CurlHttpClient(std::move(*curl), multi));
    client->ca_file_ = profile_hosts().ca_file;
    client->user_agent_ = std::move(options.user_agent);
    try {
      client->worker_ = std::thread([c = client.get()] { c->run(); });
    } catch (const std::system_error&) {
      return fail("Cannot initialize HTTP client");
    }
    return client;
  }

  ~CurlHttpClient() override {
    stop();
    curl_multi_cleanup(multi_);
  }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    // The worker never holds the last reference (completions only post), so
    // this is never the worker's own thread; the check keeps a mistake from
    // ending the process.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  }

  void start(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_) {
        incoming_.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) {
      t->waiter->complete(fail(cancelled_failure()));
      return;
    }
    curl_multi_wakeup(multi_);
  }

  // Safe from any thread; a finished transfer ignores it.
  void cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      cancels_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  CurlHttpClient(LibraryUse curl, CURLM* multi) : curl_(std::move(curl)), multi_(multi) {}

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> incoming, cancels;
      bool stopping = false;
      {
        std::lock_guard lock(mu_);
        incoming.swap(incoming_);
        cancels.swap(cancels_);
        stopping = stopping_;
      }
      if (stopping) {
        for (auto& t : incoming) finish(t, fail(cancelled_failure()));
        while (!active_.empty()) {
          std::shared_ptr<Transfer> t = active_.begin()->second;
          detach(*t);
          finish(t, fail(cancelled_failure()));
        }
        return;
      }
      for (auto& t : incoming) launch(std::move(t));
      for (auto& t : cancels) {
        if (t->easy == nullptr) continue;
        auto it = active_.find(t->easy);
        if (it == active_.end()) continue;
        detach(*t);
        finish(t, fail(cancelled_failure()));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        std::shared_ptr<Transfer> t = it->second;
        CURLcode rc = msg->data.result;
        long os_errno = 0;
        curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
        detach(*t);
        completed(std::move(t), rc, os_errno);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }
  void launch(std::shared_ptr<Transfer> t) {
    CURL* e = curl_easy_init();
    if (e == nullptr) {
      finish(t, fail("HTTP request failed"));
      return;
    }
    t->easy = e;
    t->status = 0;
    t->head_complete = false;
    t->response_headers.clear();
    t->response_body.clear();
    t->body_too_large = false;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    if (!user_agent_.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->guarded ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    if (t->limits.connect.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->limits.connect.count()));
    if (t->limits.stall.count() > 0) {
      // Below one byte a second for the whole period: nothing moved at all.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t->limits.stall.count()));
    }
    if (ca_file_) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_->c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    if (t->method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (t->method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    }
    if (t->body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
    } else if (t->method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
    curl_slist* list = nullptr;
    bool has_content_type = false;
    for (const auto& [name, value] : t->headers) {
      if (iequals(name, "content-type")) has_content_type = true;
      // "Name;" is libcurl's spelling of a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    // libcurl would otherwise invent a form content type for bodiless POSTs
    // and hold larger bodies back for "100 Continue".
    if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    t->header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      detach(*t);
      finish(t, fail("HTTP request failed"));
      return;
    }
    active_.emplace(e, std::move(t));
  }

  void detach(Transfer& t) {
    if (t.easy != nullptr) {
      curl_multi_remove_handle(multi_, t.easy);
      active_.erase(t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
  }

  void completed(std::shared_ptr<Transfer> t, CURLcode rc, long os_errno) {
    if (rc != CURLE_OK) {
      const HttpTransportError error{static_cast<int>(rc), t->head_complete, os_errno};
      Failure failure = Failure(describe_http_error(error)).with_kind(http_error_kind(error));
      if (t->head_complete) {
        // The head arrived; the body did not. The caller sees the status and
        // meets the failure when it reads the body.
        if (t->body_too_large) failure.with_kind(FailureKind::too_large);
        t->response_body.clear();
        finish(t, HttpResponse(t->status, std::move(t->response_headers), std::move(t->response_body),
                               std::move(failure)));
      } else {
        finish(t, fail(std::move(failure)));
      }
      return;
    }
    if (t->guarded && t->status >= 300 && t->status < 400 && follow_guarded(t)) return;
    finish(t, HttpResponse(t->status, std::move(t->response_headers), std::move(t->response_body), std::nullopt));
  }

  // Follows a redirect of a guarded request when it stays within the
  // origin of the first URL. Returns false to hand the 3xx answer back as is.
  bool follow_guarded(const std::shared_ptr<Transfer>& t) {
    std::string location;
    for (const auto& [name, value] : t->response_headers)
      if (iequals(name, "location")) location = value;
    if (location.empty()) return false;
    CURLU* u = curl_url();
    if (u == nullptr) return false;
    std::string next;
    if (curl_url_set(u, CURLUPART_URL, t->url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      char* full = nullptr;
      if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) next = full;
      curl_free(full);
    }
    curl_url_cleanup(u);
    if (next.empty()) return false;
    auto to = origin_of(next);
    if (!to || !t->origin || !(*to == *t->origin)) {
      log::warn(log::target::http_client, "Not following a redirect of a credentialed request to another origin");
      return false;
    }
    if (++t->redirects > kMaxRedirects) {
      finish(t, fail("HTTP request failed"));
      return true;
    }
    // The method changes a browser (and libcurl) would make.
    if (t->status == 303 && t->method != "GET") {
      t->method = "GET";
      t->body.reset();
    } else if ((t->status == 301 || t->status == 302) && t->method == "POST") {
      t->method = "GET";
      t->body.reset();
    }
    t->url = next;
    launch(t);
    return true;
  }

  void finish(const std::shared_ptr<Transfer>& t, Result<HttpResponse> result) {
    t->waiter->complete(std::move(result));
  }

  LibraryUse curl_;
  CURLM* multi_;
  std::optional<std::string> ca_file_;
  std::string user_agent_;
  std::thread worker_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> cancels_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

// ---------------------------------------------------------------------------

// Runs a transfer as an Asio operation: the result is posted to the awaiting
// task's executor, and cancelling the operation cancels the transfer.
template <class Token>
auto async_transfer(std::shared_ptr<CurlHttpClient> client, std::shared_ptr<Transfer> t, Token&& token) {
  return asio::async_initiate<Token, void(Result<HttpResponse>)>(
      [](auto handler, std::shared_ptr<CurlHttpClient> client, std::shared_ptr<Transfer> t) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto base_ex = asio::get_associated_executor(handler);
        auto& context = asio::query(base_ex, asio::execution::context);
        auto ex = asio::prefer(base_ex, asio::execution::outstanding_work.tracked);
        auto holder = std::make_shared<std::optional<Handler>>(std::move(handler));
        t->waiter = std::make_shared<Waiter>();
        t->waiter->done = [holder, slot, ex](Result<HttpResponse> r) mutable {
          asio::post(ex, [holder, slot, r = std::move(r)]() mutable {
            if (slot.is_connected()) slot.clear();
            Handler h = std::move(**holder);
            holder->reset();
            std::move(h)(std::move(r));
          });
        };
        // A context already shutting down never sees the result.
        if (!asio::use_service<PendingWaiters>(context).add(t->waiter)) {
          t->waiter->abandon();
          return;
        }
        if (slot.is_connected()) {
          slot.assign([client, weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
            if (auto t = weak.lock()) client->cancel(std::move(t));
          });
        }
        client->start(std::move(t));
      },
      token, std::move(client), std::move(t));
}

}  // namespace

Result<LibraryUse> use_curl() { return ProcessLibraries::process().acquire(curl_library()); }

Result<HttpClientHandle> HttpClient::create(HttpClientOptions options) {
  auto client = CurlHttpClient::create(std::move(options));
  if (!client) return std::unexpected(client.error());
  return HttpClientHandle(std::move(*client));
}

std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::get: return "GET";
    case HttpMethod::post: return "POST";
    case HttpMethod::patch: return "PATCH";
    case HttpMethod::put: return "PUT";
    case HttpMethod::delete_: return "DELETE";
  }
  return "GET";
}

Result<std::string> HttpResponse::read_body() && {
  if (body_error_) return std::unexpected(std::move(*body_error_));
  return utf8_lossy(body_);
}

Result<std::string> HttpResponse::read_bytes() && {
  if (body_error_) return std::unexpected(std::move(*body_error_));
  return std::move(body_);
}

std::string api_base_url() { return ServerProfile::builtin().api_url; }

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

void remove_api_token_headers(HttpHeaders& headers) {
  std::erase_if(headers, [](const auto& entry) { return iequals(entry.first, "x-api-token"); });
}

asio::awaitable<Result<HttpResponse>> send_http_request(HttpMethod method, std::string url,
                                                        std::optional<std::vector<std::string>> query,
                                                        std::optional<std::string> body,
                                                        std::optional<HttpHeaders> headers, HttpClientHandle client,
                                                        std::uint64_t body_limit, TransferLimits limits) {
  auto full_url = prepare_url(url, query);
  if (!full_url) co_return std::unexpected(full_url.error());

  auto t = std::make_shared<Transfer>();
  t->method = std::string(http_method_name(method));
  t->url = std::move(*full_url);
  t->origin = origin_of(t->url);
  bool has_content_type = false;
  bool credentialed = false;
  if (headers) {
    for (auto& [name, value] : *headers) {
      if (!valid_header_name(name)) co_return fail("Invalid HTTP header name");
      if (!valid_header_value(value)) co_return fail("Invalid HTTP header value");
      if (iequals(name, "content-type")) has_content_type = true;
      if (iequals(name, "x-api-token") || iequals(name, "authorization")) credentialed = true;
      t->headers.emplace_back(name, value);
    }
  }
  if (body) {
    if (!has_content_type) t->headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    t->body = std::move(body);
  }
  t->guarded = credentialed || t->body.has_value();
  t->body_limit = body_limit;
  t->limits = limits;

  if (!client) co_return fail("Cannot initialize HTTP client");
  auto curl_client = std::static_pointer_cast<CurlHttpClient>(std::move(client));
  auto result = co_await async_transfer(std::move(curl_client), std::move(t), asio::use_awaitable);
  if (result) log::debug(log::target::http_client, "HTTP response status: {}", http_status_text(result->status()));
  co_return result;
}

asio::awaitable<Result<std::string>> check_http_status(HttpResponse response) {
  const int status = response.status();
  auto text = std::move(response).read_body();
  if (!text) co_return std::unexpected(text.error());
  if (status >= 200 && status <= 299) co_return std::move(*text);
  // Credentials refused: callers tell this apart by the kind, not the text.
  const FailureKind kind = status == 401 || status == 403 ? FailureKind::auth_rejected : FailureKind::none;
  if (ErrorResponse::deserialize_from_str(*text))
    co_return fail(Failure("Server rejected request (HTTP " + std::to_string(status) + ")").with_kind(kind, status));
  co_return fail(Failure("HTTP request failed (HTTP " + std::to_string(status) + ")").with_kind(kind, status));
}

std::string http_status_text(int status) {
  static const std::unordered_map<int, const char*> reasons = {{100, "Continue"},
                                                               {101, "Switching Protocols"},
                                                               {102, "Processing"},
                                                               {200, "OK"},
                                                               {201, "Created"},
                                                               {202, "Accepted"},
                                                               {203, "Non Authoritative Information"},
                                                               {204, "No Content"},
                                                               {205, "Reset Content"},
                                                               {206, "Partial Content"},
                                                               {207, "Multi-Status"},
                                                               {208, "Already Reported"},
                                                               {226, "IM Used"},
                                                               {300, "Multiple Choices"},
                                                               {301, "Moved Permanently"},
                                                               {302, "Found"},
                                                               {303, "See Other"},
                                                               {304, "Not Modified"},
                                                               {305, "Use Proxy"},
                                                               {307, "Temporary Redirect"},
                                                               {308, "Permanent Redirect"},
                                                               {400, "Bad Request"},
                                                               {401, "Unauthorized"},
                                                               {402, "Payment Required"},
                                                               {403, "Forbidden"},
                                                               {404, "Not Found"},
                                                               {405, "Method Not Allowed"},
                                                               {406, "Not Acceptable"},
                                                               {407, "Proxy Authentication Required"},
                                                               {408, "Request Timeout"},
                                                               {409, "Conflict"},
                                                               {410, "Gone"},
                                                               {411, "Length Required"},
                                                               {412, "Precondition Failed"},
                                                               {413, "Payload Too Large"},
                                                               {414, "URI Too Long"},
                                                               {415, "Unsupported Media Type"},
                                                               {416, "Range Not Satisfiable"},
                                                               {417, "Expectation Failed"},
                                                               {418, "I'm a teapot"},
                                                               {421, "Misdirected Request"},
                                                               {422, "Unprocessable Entity"},
                                                               {423, "Locked"},
                                                               {424, "Failed Dependency"},
                                                               {426, "Upgrade Required"},
                                                               {428, "Precondition Required"},
                                                               {429, "Too Many Requests"},
                                                               {431, "Request Header Fields Too Large"},
                                                               {451, "Unavailable For Legal Reasons"},
                                                               {500, "Internal Server Error"},
                                                               {501, "Not Implemented"},
                                                               {502, "Bad Gateway"},
                                                               {503, "Service Unavailable"},
                                                               {504, "Gateway Timeout"},
                                                               {505, "HTTP Version Not Supported"},
                                                               {506, "Variant Also Negotiates"},
                                                               {507, "Insufficient Storage"},
                                                               {508, "Loop Detected"},
                                                               {510, "Not Extended"},
                                                               {511, "Network Authentication Required"}};
  auto it = reasons.find(status);
  return std::to_string(status) + " " + (it == reasons.end() ? "<unknown status code>" : it->second);
}

std::string utf8_lossy(std::string_view in) { return utf8::lossy(in); }

}  // namespace tl::core
