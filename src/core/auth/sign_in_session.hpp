#pragma once
// What every sign-in shares: the installation's client ID, created once and
// kept, and the storing of a fresh token as the agent's session.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "core/config/config_manager.hpp"

namespace tl::core {

struct LiveAgentState;

boost::asio::awaitable<Result<std::string>> ensure_client_id(const ConfigManager& config);

// Saves `token` (exactly as received) as a valid session. Expiry: the given
// one, else the token's "exp" claim, else one year after the sign-in time.
// An empty token is not saved (a warning, and success).
boost::asio::awaitable<Result<>> save_auth_state(LiveAgentState& live, const ConfigManager& config, std::string token,
                                                 std::optional<std::uint64_t> expires_at,
                                                 std::optional<std::uint64_t> authenticated_at);
// Without expiry or sign-in time, as the sign-in flows save.
boost::asio::awaitable<Result<>> save_auth_state(LiveAgentState& live, const ConfigManager& config, std::string token);

}  // namespace tl::core
