#pragma once
// The one route to the backend: its API and sign-in URLs and the HTTP client
// that carries every request to them. A command makes one at its top and
// passes it down by reference; it outlives every call made through it, and its
// end stops the client (transfers still in flight complete as cancelled).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/failure.hpp"
#include "core/http/http_client.hpp"
#include "platform/async/mutex.hpp"

namespace tl::core {

class BackendClient {
 public:
  // The built-in profile's URLs. Never fails: a client that cannot be built
  // makes every request fail with "Cannot initialize HTTP client".
  static BackendClient create();
  static BackendClient create(std::string api_url, std::string sign_in_url);

  BackendClient(BackendClient&&) noexcept = default;
  BackendClient& operator=(BackendClient&&) = delete;
  BackendClient(const BackendClient&) = delete;
  ~BackendClient();

  const std::string& api_url() const { return api_url_; }
  const std::string& sign_in_url() const { return sign_in_url_; }
  Result<HttpClientHandle> http_client() const;

  // `request.path` joined onto the API URL; a non-empty token travels in
  // "X-API-TOKEN" and replaces any caller header of that name.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;

  // Ends the transfers in flight and joins the client's worker.
  void stop();

  // Held by an agent-details refresh for its whole exchange: one refresh
  // through this route at a time, the others queue.
  async::Mutex& details_refresh() const { return *details_refresh_; }

 private:
  BackendClient(std::string api_url, std::string sign_in_url, Result<HttpClientHandle> client);

  std::string api_url_;
  std::string sign_in_url_;
  Result<HttpClientHandle> client_;
  std::unique_ptr<async::Mutex> details_refresh_ = std::make_unique<async::Mutex>();
};

}  // namespace tl::core
