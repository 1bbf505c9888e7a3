#pragma once
// `run`: the process becomes the agent until SIGINT or SIGTERM.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/room_client_connector.hpp"
#include "base/failure.hpp"
#include "core/config/config_manager.hpp"

namespace tl::commands {

// The rooms the agent joins for events; ICE limited to `ice_local_addresses`
// when any are named.
std::shared_ptr<audio::RoomClientConnector> agent_room_connector(const std::vector<std::string>& ice_local_addresses);

// Starts the agent over the opened default configuration, waits for the
// first of SIGINT and SIGTERM and stops it; "Agent stopped." on success.
boost::asio::awaitable<Result<>> run_agent(core::ConfigManager config, std::filesystem::path home);

}  // namespace tl::commands
