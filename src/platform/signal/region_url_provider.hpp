#pragma once
// The region list of a LiveKit Cloud server, fetched from its region settings
// route with the caller's token and kept per server (host and port) for the
// lifetime its Cache-Control gives it, capped at a day. A failed fetch falls
// back on a stale list when there is one.
//
// Threading: region_urls may be awaited from any task; the cache is
// process-wide and guarded.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/signal/region_settings.hpp"
#include "platform/signal/signal_error.hpp"
#include "platform/signal/signal_url.hpp"

namespace tl::signal {

// `refresh` skips a fresh cached list: the server has just said the list we
// hold does not fit (451, the project is pinned to other regions).
boost::asio::awaitable<SignalResult<std::vector<RegionInfo>>> region_urls(boost::asio::any_io_executor exec,
                                                                         SignalEndpoint ep, std::string token,
                                                                         std::chrono::milliseconds timeout,
                                                                         std::optional<std::string> ca_file,
                                                                         bool refresh);

}  // namespace tl::signal
