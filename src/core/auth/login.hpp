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
#include "core/http/backend_client.hpp"
#include "core/state/live_agent_state.hpp"

namespace tl::core {

// `backend` carries the sign-in URL, the API URL and the client to both.
boost::asio::awaitable<Result<>> login(const BackendClient& backend, LiveAgentState& live, ConfigManager config,
                                       LoginMethod method);
boost::asio::awaitable<Result<>> login_with_agent_code(const BackendClient& backend, LiveAgentState& live,
                                                       const ConfigManager& config);
boost::asio::awaitable<Result<>> login_with_password(const BackendClient& backend, LiveAgentState& live,
                                                     const ConfigManager& config);
boost::asio::awaitable<Result<>> login_with_jwt(const BackendClient& backend, LiveAgentState& live,
                                                const ConfigManager& config);

// POST of a sign-in body to the sign-in URL with the JSON content type and
// the agent's User-Agent; the response comes back whatever its status.
boost::asio::awaitable<Result<HttpResponse>> post_auth_json(const BackendClient& backend, const nlohmann::json& body);

}  // namespace tl::core
