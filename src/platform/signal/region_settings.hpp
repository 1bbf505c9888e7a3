#pragma once
// The region list LiveKit Cloud serves at /settings/regions (protobuf JSON of
// RegionSettings) and the lifetime its Cache-Control header gives it.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

namespace tl::signal {

struct RegionInfo {
  std::string region;
  // http/https base URL of the region's server.
  std::string url;
  std::int64_t distance = 0;
};

// Regions in the server's order (best first). Accepts "distance" as a JSON
// string or number, absent as 0; unknown keys are skipped.
tl::Result<std::vector<RegionInfo>> parse_region_settings(std::string_view json);

// The longest a region list is kept.
inline constexpr std::chrono::seconds kMaxRegionCacheAge = std::chrono::hours(24);

// max-age of a Cache-Control header, at most kMaxRegionCacheAge; 0 when
// absent or unreadable.
std::chrono::seconds cache_max_age(std::string_view cache_control);

}  // namespace tl::signal
