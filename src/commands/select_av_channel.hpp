#pragma once
// Choosing the one AV channel the agent streams for. The backend confirms the
// choice first, then the live state takes it, then the configuration file:
// the saved channel never claims what the backend has not accepted.

#include <boost/asio/awaitable.hpp>

#include "base/failure.hpp"
#include "core/config/config_manager.hpp"
#include "core/http/backend_client.hpp"
#include "core/records/av_channel.hpp"
#include "core/state/agent_state.hpp"
#include "core/state/live_agent_state.hpp"

namespace tl::commands {

// Lists the channels, reads the user's number on standard input and confirms
// it. Works on `live`, which the caller loads first.
boost::asio::awaitable<Result<>> select_av_channel(const core::BackendClient& backend, core::LiveAgentState& live,
                                                   const core::ConfigManager& config);

// From the check before the backend call to the success lines: `snapshot` is
// the live state the user chose against, `channel` their choice.
boost::asio::awaitable<Result<>> confirm_av_channel(const core::BackendClient& backend, core::LiveAgentState& live,
                                                    const core::ConfigManager& config, core::AgentState snapshot,
                                                    core::AVChannel channel);

}  // namespace tl::commands
