#include "core/http/backend_client.hpp"

#include "core/profile/server_profile.hpp"

namespace asio = boost::asio;

namespace tl::core {

BackendClient::BackendClient(std::string api_url, std::string sign_in_url, Result<HttpClientHandle> client)
    : api_url_(std::move(api_url)), sign_in_url_(std::move(sign_in_url)), client_(std::move(client)) {}

BackendClient BackendClient::create() {
  ServerProfile profile = ServerProfile::builtin();
  return create(std::move(profile.api_url), std::move(profile.sign_in_url));
}

BackendClient BackendClient::create(std::string api_url, std::string sign_in_url) {
  return BackendClient(std::move(api_url), std::move(sign_in_url), HttpClient::create());
}

BackendClient::~BackendClient() { stop(); }

void BackendClient::stop() {
  if (client_ && *client_) (*client_)->stop();
}

Result<HttpClientHandle> BackendClient::http_client() const {
  if (client_ && *client_) return *client_;
  return fail("Cannot initialize HTTP client");
}

asio::awaitable<Result<HttpResponse>> BackendClient::send(HttpRequest request) const {
  auto client = http_client();
  if (!client) co_return std::unexpected(client.error());
  std::string url = join_url(api_url_, request.path);
  HttpHeaders headers = request.headers ? std::move(*request.headers) : HttpHeaders{};
  remove_api_token_headers(headers);
  if (!request.token.empty()) headers.emplace("X-API-TOKEN", request.token);
  // Arguments are named first: GCC 12 mishandles temporaries created inside a
  // co_await expression (they may be destroyed twice).
  std::optional<HttpHeaders> all_headers(std::move(headers));
  HttpClientHandle handle = *client;
  co_return co_await send_http_request(request.method, std::move(url), std::move(request.query),
                                       std::move(request.body), std::move(all_headers), std::move(handle));
}

}  // namespace tl::core
