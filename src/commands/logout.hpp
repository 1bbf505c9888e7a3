#pragma once
// `logout`: the saved session, channel, agent record and channel cache are
// cleared; settings and the mono preference stay.

#include <boost/asio/awaitable.hpp>

#include "base/failure.hpp"
#include "core/config/config_manager.hpp"

namespace tl::commands {

boost::asio::awaitable<Result<>> run_logout(core::ConfigManager config);

}  // namespace tl::commands
