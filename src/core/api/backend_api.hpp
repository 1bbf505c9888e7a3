#pragma once
// The agent's calls to the backend API: its own record (GET "/agent"), the
// channels it may serve (GET "/avs"), changes of microphone or channel
// (PATCH "/agent"), and stream tokens (POST "/agent/session-token").

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "core/http/backend_client.hpp"
#include "core/records/agent_details.hpp"
#include "core/records/av_channel.hpp"
#include "core/records/event_token_response.hpp"
#include "core/state/agent_state.hpp"

namespace tl::core {

class ConfigManager;
struct LiveAgentState;

inline constexpr std::chrono::seconds kAgentRefreshLimit{10};
inline constexpr std::chrono::seconds kAgentUpdateLimit{10};
inline constexpr std::chrono::seconds kChannelRefreshLimit{10};

// Fetches the agent record and stores it, with its channel, in the live
// state and the saved session. Failures read "Failed to refresh agent
// details: " + reason.
boost::asio::awaitable<Result<>> refresh_agent_details(const BackendClient& backend, LiveAgentState& live,
                                                       const ConfigManager& config);

boost::asio::awaitable<Result<std::vector<AVChannel>>> fetch_av_channels(const BackendClient& backend,
                                                                         std::string session_token);
Result<std::vector<AVChannel>> parse_av_channels_response(const std::string& text);

// Fetches the channel list (within kChannelRefreshLimit) and stores it as the
// channel cache; a failure only logs a warning with its cause.
boost::asio::awaitable<void> refresh_channel_cache(const BackendClient& backend, LiveAgentState& live,
                                                   const ConfigManager& config);

// The PATCH "/agent" body for the changes that differ from the live record,
// or the session-change message when `live` moved on since `expected`.
std::expected<nlohmann::json, std::string> build_agent_update_body(const AgentState& live, const AgentState& expected,
                                                                   const std::optional<std::string>& device,
                                                                   const std::optional<std::string>& channel_id);

boost::asio::awaitable<Result<AgentDetails>> update_agent(const BackendClient& backend, nlohmann::json body,
                                                          std::string session_token);

struct AgentUpdateTimedOut {};
// `call` bounded to 10 s from now; the caller words the time-out.
boost::asio::awaitable<std::expected<Result<AgentDetails>, AgentUpdateTimedOut>> with_agent_update_timeout(
    boost::asio::awaitable<Result<AgentDetails>> call);

// POST "/agent/session-token" for one channel: serialise, send, check, read.
// Time limit and lease checks belong to the caller.
boost::asio::awaitable<Result<EventTokenResponse>> fetch_stream_token(const BackendClient& backend,
                                                                      std::string session_token,
                                                                      std::string av_channel_id);

}  // namespace tl::core
