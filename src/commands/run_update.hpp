#pragma once

#include "base/failure.hpp"
#include "core/cli/cli.hpp"

#include <boost/asio/awaitable.hpp>

namespace tl::commands {

// The whole update command; runs without configuration, context or logger.
boost::asio::awaitable<Result<>> run_update(core::UpdateOptions options);

}  // namespace tl::commands
