#include "core/http/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/http/backend_client.hpp"
#include "core/http/http_error.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/spawn.hpp"
#include "support/fake_backend.hpp"
#include "support/ports.hpp"
#include "support/run_async.hpp"

namespace tl::core {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::FakeBackend;
using test::run_async;

json route(std::string method, std::string path, json responses) {
  return {{"method", method}, {"path", path}, {"responses", responses}};
}

Result<HttpResponse> send(HttpMethod m, std::string url, std::optional<std::string> body = std::nullopt,
                          std::optional<HttpHeaders> headers = std::nullopt) {
  auto client = HttpClient::create();
  if (!client) return std::unexpected(client.error());
  return run_async(send_http_request(m, std::move(url), std::nullopt, std::move(body), std::move(headers), *client));
}

// A GET whose outcome lands in `out`; a free function, so that the frame owns
// everything it uses.
asio::awaitable<void> get_into(std::string url, HttpClientHandle client, std::promise<Result<HttpResponse>>* out) {
  std::optional<std::vector<std::string>> no_query;
  std::optional<std::string> no_body;
  std::optional<HttpHeaders> no_headers;
  auto r = co_await send_http_request(HttpMethod::get, std::move(url), std::move(no_query), std::move(no_body),
                                      std::move(no_headers), std::move(client));
  out->set_value(std::move(r));
}

// The fake backend logs a request before it answers (or hangs on) it.
void wait_for_requests(const FakeBackend& server, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.requests().size() < n) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the request never reached the server";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<std::string> send_and_check(HttpMethod m, std::string url) {
  auto r = send(m, std::move(url));
  if (!r) return std::unexpected(r.error());
  return run_async(check_http_status(std::move(*r)));
}

TEST(JoinUrl, JoinsWithExactlyOneSlash) {
  struct Case {
    const char *base, *path, *want;
  } cases[] = {
      {"https://api.example//", "//agent", "https://api.example/agent"},
      {"https://api.example", "avs", "https://api.example/avs"},
      {"https://api.example/", "", "https://api.example/"},
      {"https://api.example", "/agent/session-token", "https://api.example/agent/session-token"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_url(c.base, c.path), c.want) << c.base << " + " << c.path;
}

TEST(DescribeHttpError, MapsTransportFailuresToFourTexts) {
  struct Case {
    int code;
    bool after_head;
    const char* want;
    long os_errno = 0;
  } cases[] = {
      {28, false, "HTTP request timed out"},  // CURLE_OPERATION_TIMEDOUT
      {28, true, "HTTP request timed out"},
      {7, false, "Could not connect to HTTP server"},   // CURLE_COULDNT_CONNECT
      {6, false, "Could not connect to HTTP server"},   // CURLE_COULDNT_RESOLVE_HOST
      {60, false, "Could not connect to HTTP server"},  // CURLE_PEER_FAILED_VERIFICATION
      {18, true, "Could not read HTTP response"},       // CURLE_PARTIAL_FILE
      {56, true, "Could not read HTTP response"},       // CURLE_RECV_ERROR
      {52, false, "HTTP request failed"},               // CURLE_GOT_NOTHING
      {56, false, "HTTP request failed"},
      {7, false, "HTTP request timed out", ETIMEDOUT},  // the system gave up connecting
      {56, true, "HTTP request timed out", ETIMEDOUT},
      {7, false, "Could not connect to HTTP server", ECONNREFUSED},
  };
  // The kind follows the text, so callers need not read it.
  const std::map<std::string, FailureKind> kinds = {{"HTTP request timed out", FailureKind::timed_out},
                                                    {"Could not connect to HTTP server", FailureKind::unavailable},
                                                    {"Could not read HTTP response", FailureKind::protocol},
                                                    {"HTTP request failed", FailureKind::none}};
  for (const auto& c : cases) {
    const HttpTransportError error{c.code, c.after_head, c.os_errno};
    EXPECT_EQ(describe_http_error(error), c.want) << c.code << " errno " << c.os_errno;
    EXPECT_EQ(http_error_kind(error), kinds.at(c.want)) << c.code << " errno " << c.os_errno;
  }
}

TEST(EncodeQuery, EncodesWhatMayNotStandInAQuery) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"a=1&b=two", "a=1&b=two"},
      {"q=a b", "q=a%20b"},
      {"q=\"<>#", "q=%22%3C%3E%23"},
      {"q=it's", "q=it%27s"},  // http and https queries encode the apostrophe too
      {"q=caf\xC3\xA9", "q=caf%C3%A9"},
      {"q=\x7f\x01", "q=%7F%01"},
      {"q=a\tb\r\nc", "q=abc"},  // dropped, as URL parsers drop them
      {"q=%41/?:@!$()*+,;", "q=%41/?:@!$()*+,;"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_query(c.in), c.want) << c.in;
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
}

TEST(HttpStatusText, NamesKnownAndUnknownCodes) {
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(SendHttpRequest, RefusesUrlsItMustNotSend) {
  for (const char* url : {"ftp://127.0.0.1/x", "127.0.0.1/agent", "http://user:pw@127.0.0.1/agent",
                          "https://user@127.0.0.1/agent", "not a url"}) {
    auto r = send(HttpMethod::get, url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), "Invalid HTTP URL") << url;
  }
}

class HttpAgainstServer : public ::testing::Test {
 protected:
  FakeBackend server{
      json{{"routes", json::array({
                          route("GET", "/ok", json::array({{{"status", 200}, {"body", "fine"}}})),
                          route("POST", "/echo", json::array({{{"status", 200}, {"body", "{}"}}})),
                          route("GET", "/401", json::array({{{"status", 401}, {"json", {{"message", "who"}}}}})),
                          route("GET", "/403", json::array({{{"status", 403}, {"body", "no"}}})),
                          route("GET", "/404", json::array({{{"status", 404}, {"json", {{"message", "nope"}}}}})),
                          route("GET", "/502", json::array({{{"status", 502}, {"body", "<html>bad</html>"}}})),
                          route("GET", "/500", json::array({{{"status", 500}, {"body", ""}}})),
                          route("GET", "/204", json::array({{{"status", 204}}})),
                          route("GET", "/truncated",
                                json::array({{{"status", 200}, {"body", std::string(4000, 'x')}, {"truncate", true}}})),
                          route("GET", "/drop", json::array({{{"destroy", true}}})),
                          route("GET", "/hang", json::array({{{"hang", true}}})),
                      })}}};
};

TEST_F(HttpAgainstServer, SendsOnlyTheCallersTokenHeaderAndDefaultAccept) {
  auto backend = BackendClient::create(server.base_url(), server.base_url() + "/sign-in");
  HttpRequest req;
  req.method = HttpMethod::get;
  req.path = "ok";
  req.headers = HttpHeaders{{"X-Api-Token", "from-caller"}};
  req.token = "tok-123";
  auto r = run_async(backend.send(req));
  ASSERT_TRUE(r) << r.error().full();
  req.token.clear();
  req.headers.reset();
  ASSERT_TRUE(run_async(backend.send(req)));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].url, "/ok");
  EXPECT_EQ(seen[0].header_values("x-api-token"), std::vector<std::string>{"tok-123"});
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  EXPECT_FALSE(seen[0].header("User-Agent"));
  EXPECT_FALSE(seen[0].header("Content-Type"));
  EXPECT_TRUE(seen[1].header_values("x-api-token").empty());
}

TEST_F(HttpAgainstServer, BodyGetsPlainTextTypeUnlessTheCallerSetsOne) {
  ASSERT_TRUE(send(HttpMethod::post, server.base_url() + "/echo", "hello"));
  ASSERT_TRUE(
      send(HttpMethod::post, server.base_url() + "/echo", "{}", HttpHeaders{{"content-TYPE", "application/json"}}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header_values("content-type"), std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_EQ(seen[1].header_values("content-type"), std::vector<std::string>{"application/json"});
}

TEST_F(HttpAgainstServer, UppercaseSchemeIsAccepted) {
  auto r = send(HttpMethod::get, "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/ok");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->status(), 200);
}

TEST_F(HttpAgainstServer, InvalidHeadersFailBeforeAnythingIsSent) {
  auto bad_value = send(HttpMethod::get, server.base_url() + "/ok", std::nullopt, HttpHeaders{{"X-Note", "a\nb"}});
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().message(), "Invalid HTTP header value");
  auto bad_name = send(HttpMethod::get, server.base_url() + "/ok", std::nullopt, HttpHeaders{{"Bad Name", "x"}});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(), "Invalid HTTP header name");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpAgainstServer, StatusCheckWordsEveryOutcome) {
  struct Case {
    const char* path;
    std::optional<std::string> ok;
    const char* err;
    FailureKind kind = FailureKind::none;
    int status = 0;
  } cases[] = {
      {"/ok", "fine", nullptr},
      {"/204", "", nullptr},
      {"/401", std::nullopt, "Server rejected request (HTTP 401)", FailureKind::auth_rejected, 401},
      {"/403", std::nullopt, "HTTP request failed (HTTP 403)", FailureKind::auth_rejected, 403},
      {"/404", std::nullopt, "Server rejected request (HTTP 404)"},
      {"/502", std::nullopt, "HTTP request failed (HTTP 502)"},
      {"/500", std::nullopt, "HTTP request failed (HTTP 500)"},
      {"/truncated", std::nullopt, "Could not read HTTP response", FailureKind::protocol},
      {"/drop", std::nullopt, "HTTP request failed"},
  };
  for (const auto& c : cases) {
    auto r = send_and_check(HttpMethod::get, server.base_url() + c.path);
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().full();
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.err) << c.path;
      EXPECT_EQ(r.error().kind(), c.kind) << c.path;
      EXPECT_EQ(r.error().http_status(), c.status) << c.path;
    }
  }
}

TEST(HttpTransport, RefusedConnectionIsWorded) {
  auto r = send(HttpMethod::get, "http://127.0.0.1:" + std::to_string(tl::test::unused_loopback_port()) + "/agent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Could not connect to HTTP server");
  EXPECT_EQ(r.error().kind(), FailureKind::unavailable);
}

TEST_F(HttpAgainstServer, CancellingTheAwaitAbortsTheTransferInFlight) {
  using namespace asio::experimental::awaitable_operators;
  auto client = *HttpClient::create();
  auto task = [&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    auto winner = co_await (send_http_request(HttpMethod::get, server.base_url() + "/hang", std::nullopt, std::nullopt,
                                              std::nullopt, client) ||
                            timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(winner.index());
  };
  // The request never answers; the timer wins and the io_context runs dry,
  // which it only can once the transfer was given up.
  EXPECT_EQ(run_async(task()), 1);
}

TEST_F(HttpAgainstServer, StopCancelsTransfersInFlightAndRefusesLaterOnes) {
  auto client = *HttpClient::create();
  auto runtime = std::move(*async::MultiThreadRuntime::build(2));
  std::promise<Result<HttpResponse>> hung, late;
  auto hung_task =
      async::spawn(runtime->executor(), get_into(server.base_url() + "/hang", client, &hung), "hung-request");
  wait_for_requests(server, 1);
  client->stop();
  auto answer = hung.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HTTP request cancelled");
  EXPECT_EQ(r.error().kind(), FailureKind::cancelled);

  auto late_task =
      async::spawn(runtime->executor(), get_into(server.base_url() + "/ok", client, &late), "late-request");
  auto refused = late.get_future();
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(refused.get().error().kind(), FailureKind::cancelled);
  EXPECT_EQ(server.requests().size(), 1u);
}

// The runtime goes first, with the task that awaits the transfer; the
// cancellation the stop delivers afterwards must not be posted into it
// (AddressSanitizer reads this as a use after free).
TEST_F(HttpAgainstServer, RuntimeEndingBeforeTheClientIsNeverPostedTo) {
  auto client = *HttpClient::create();
  std::promise<Result<HttpResponse>> never;
  auto outcome = never.get_future();
  // The task's handle outlives the runtime, so the task ends with the runtime.
  async::JoinHandle<void> orphan;
  {
    auto runtime = std::move(*async::MultiThreadRuntime::build(2));
    orphan =
        async::spawn(runtime->executor(), get_into(server.base_url() + "/hang", client, &never), "orphaned-request");
    wait_for_requests(server, 1);
    runtime->shutdown();
  }
  client->stop();
  client.reset();
  EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST(HttpBodyLimit, LargerBodiesAreRefusedDuringTheTransfer) {
  test::TempDir dir;
  const auto big = dir.path() / "big";
  {
    std::ofstream out(big, std::ios::binary);
    std::string mib(1024 * 1024, 'x');
    for (int i = 0; i < 20; ++i) out << mib;
  }
  const auto small = dir.path() / "small";
  std::ofstream(small, std::ios::binary) << std::string(
      "\xff\xfe"
      "01234567",
      10);
  FakeBackend server{
      json{{"routes", json::array({
                          route("GET", "/announced", json::array({{{"file", big.string()}}})),
                          route("GET", "/chunked", json::array({{{"file", big.string()}, {"noLength", true}}})),
                          route("GET", "/small", json::array({{{"file", small.string()}, {"noLength", true}}})),
                      })}}};
  auto client = *HttpClient::create();
  struct Case {
    const char* path;
    std::uint64_t limit;
    bool refused;
  };
  const Case cases[] = {
      {"/announced", kDefaultBodyLimit, true},
      {"/chunked", kDefaultBodyLimit, true},
      {"/small", 10, false},
      {"/small", 9, true},
  };
  for (const auto& c : cases) {
    auto r = run_async(send_http_request(HttpMethod::get, server.base_url() + c.path, std::nullopt, std::nullopt,
                                         std::nullopt, client, c.limit));
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().full();
    EXPECT_EQ(r->status(), 200);
    auto body = std::move(*r).read_bytes();
    if (c.refused) {
      ASSERT_FALSE(body.has_value()) << c.path << " " << c.limit;
      EXPECT_EQ(body.error().message(), "Could not read HTTP response");
      EXPECT_TRUE(body.error().is(FailureKind::too_large));
    } else {
      ASSERT_TRUE(body.has_value()) << body.error().full();
      // Raw bytes: the invalid UTF-8 at the start is kept as it came.
      EXPECT_EQ(*body, std::string("\xff\xfe"
                                   "01234567",
                                   10));
    }
  }
  // The status check of every backend call meets the same refusal.
  auto checked = send_and_check(HttpMethod::get, server.base_url() + "/chunked");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "Could not read HTTP response");
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::cout << "peak RSS after refusing 20 MiB bodies: " << usage.ru_maxrss / 1024 << " MiB\n";
}

TEST(HttpClientOptions, OwnClientSendsItsUserAgent) {
  FakeBackend server{json{{"routes", json::array({route("GET", "/ua", json::array({{{"status", 200}}}))})}}};
  auto client = HttpClient::create({"tessaraloom-agent/0.2.16"});
  ASSERT_TRUE(client.has_value());
  auto r = run_async(
      send_http_request(HttpMethod::get, server.base_url() + "/ua", std::nullopt, std::nullopt, std::nullopt, *client));
  ASSERT_TRUE(r.has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("user-agent"), "tessaraloom-agent/0.2.16");
}

TEST(HttpRedirects, CredentialedRequestsStayWithinTheirOrigin) {
  FakeBackend other{
      json{{"routes", json::array({route("GET", "/land", json::array({{{"status", 200}, {"body", "landed"}}})),
                                   route("POST", "/land", json::array({{{"status", 200}, {"body", "landed"}}}))})}}};
  std::string away = other.base_url() + "/land";
  FakeBackend origin{
      json{{"routes",
            json::array({route("GET", "/away", json::array({{{"status", 302}, {"headers", {{"Location", away}}}}})),
                         route("POST", "/away", json::array({{{"status", 307}, {"headers", {{"Location", away}}}}})),
                         route("GET", "/near", json::array({{{"status", 302}, {"headers", {{"Location", "/ok"}}}}})),
                         route("GET", "/ok", json::array({{{"status", 200}, {"body", "near"}}}))})}}};

  auto with_token =
      send(HttpMethod::get, origin.base_url() + "/away", std::nullopt, HttpHeaders{{"X-API-TOKEN", "secret"}});
  ASSERT_TRUE(with_token);
  EXPECT_EQ(with_token->status(), 302);
  auto with_body = send(HttpMethod::post, origin.base_url() + "/away", "{\"password\":\"p\"}");
  ASSERT_TRUE(with_body);
  EXPECT_EQ(with_body->status(), 307);
  EXPECT_TRUE(other.requests().empty());

  auto near = send(HttpMethod::get, origin.base_url() + "/near", std::nullopt, HttpHeaders{{"X-API-TOKEN", "secret"}});
  ASSERT_TRUE(near);
  EXPECT_EQ(near->status(), 200);
  auto seen = origin.requests();
  ASSERT_EQ(seen.back().url, "/ok");
  EXPECT_EQ(seen.back().header("x-api-token"), "secret");

  // Plain requests follow redirects anywhere, as the library does.
  auto plain = send(HttpMethod::get, origin.base_url() + "/away");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status(), 200);
  EXPECT_EQ(other.requests().size(), 1u);
}

}  // namespace
}  // namespace tl::core
