#pragma once
// `status` and `doctor`: never reaches the backend, the Engine or the audio
// hardware, and writes nothing.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>

#include "base/failure.hpp"
#include "core/config/config_manager.hpp"

namespace tl::commands {

// `status_socket` is present only for the default profile: another profile's
// agent would still answer on the one shared socket.
boost::asio::awaitable<Result<>> run_status(core::ConfigManager config, bool is_default_profile,
                                            std::optional<std::filesystem::path> status_socket, bool json);

}  // namespace tl::commands
