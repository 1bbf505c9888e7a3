#pragma once
// The region list of a LiveKit Cloud server, fetched from its region settings
// route with the caller's token and kept per server (host and port) in the
// caller's cache for the lifetime its Cache-Control gives it, capped at a day.
// A failed fetch falls back on a stale list when there is one.
//
// Threading: region_urls may be awaited from any task; the cache is guarded.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/clock.hpp"

#include "platform/signal/region_settings.hpp"
#include "platform/signal/signal_error.hpp"
#include "platform/signal/signal_url.hpp"

namespace tl::signal {

// The region lists fetched so far, per server. The room connector owns one
// for all its rooms, so a fallback after the first fetches only when the list
// it holds has gone stale.
class RegionCache {
 public:
  // The list of `server` while it is fresh at `now`.
  std::optional<std::vector<RegionInfo>> fresh(const std::string& server, tl::async::Clock::time_point now) const;
  // The list of `server` however old, when it is not empty.
  std::optional<std::vector<RegionInfo>> stale(const std::string& server) const;
  void store(const std::string& server, std::vector<RegionInfo> regions, tl::async::Clock::time_point fresh_until);

 private:
  struct Entry {
    std::vector<RegionInfo> regions;
    tl::async::Clock::time_point fresh_until;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // under mutex_
};

// `refresh` skips a fresh cached list: the server has just said the list we
// hold does not fit (451, the project is pinned to other regions).
boost::asio::awaitable<SignalResult<std::vector<RegionInfo>>> region_urls(boost::asio::any_io_executor exec,
                                                                          SignalEndpoint ep, std::string token,
                                                                          std::chrono::milliseconds timeout,
                                                                          std::optional<std::string> ca_file,
                                                                          bool refresh, RegionCache& cache);

}  // namespace tl::signal
