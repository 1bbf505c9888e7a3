#pragma once
// Signing the agent in: by agent code, by user name and password (with a
// choice of tenant), or by a JSON Web Token pasted by the user. Each flow asks
// on the terminal, obtains or checks a token at the backend, stores it as the
// agent's session and, except after a tenant choice, refreshes the channel
// cache.

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/failure.hpp"
#include "core/cli/cli.hpp"
#include "core/config/config_manager.hpp"
#include "core/http/http_client.hpp"

namespace tl::core {

struct AgentApi {
  ConfigManager config;
  std::string sign_in_url;
  std::string api_url;
  // An own client; none means the shared one.
  std::optional<HttpClientHandle> own_http_client;

  // Takes the sign-in URL and API URL of the built-in profile; never fails.
  static AgentApi create(ConfigManager config);

  Result<HttpClientHandle> http_client() const;
};

boost::asio::awaitable<Result<>> login(AgentApi api, LoginMethod method);
boost::asio::awaitable<Result<>> login_with_agent_code(const AgentApi& api);
boost::asio::awaitable<Result<>> login_with_password(const AgentApi& api);
boost::asio::awaitable<Result<>> login_with_jwt(const AgentApi& api);

// POST of a sign-in body to the sign-in URL with the JSON content type and
// the agent's User-Agent; the response comes back whatever its status.
boost::asio::awaitable<Result<HttpResponse>> post_auth_json(const AgentApi& api, const nlohmann::json& body);

}  // namespace tl::core
