#include "platform/signal/region_settings.hpp"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "livekit_rtc.pb.h"

namespace tl::signal {

tl::Result<std::vector<RegionInfo>> parse_region_settings(std::string_view json) {
  livekit::RegionSettings settings;
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto status = google::protobuf::util::JsonStringToMessage(std::string(json), &settings, opts);
  if (!status.ok()) return tl::fail(tl::Failure::context("Invalid region settings", std::string(status.message())));
  std::vector<RegionInfo> out;
  for (const auto& r : settings.regions()) {
    if (r.url().empty()) continue;
    out.push_back({r.region(), r.url(), r.distance()});
  }
  return out;
}

std::chrono::seconds cache_max_age(std::string_view cc) {
  for (std::size_t pos = 0; pos < cc.size();) {
    auto comma = cc.find(',', pos);
    std::string_view item = cc.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    constexpr std::string_view key = "max-age=";
    // Directive names are case-insensitive in HTTP.
    auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    if (item.size() > key.size() &&
        std::equal(key.begin(), key.end(), item.begin(), [&](char k, char c) { return k == lower(c); })) {
      long long v = 0;
      auto digits = item.substr(key.size());
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (p != digits.data() + digits.size() || v < 0) return std::chrono::seconds(0);
      // A lifetime past the cap (or past what a number holds) is the cap: the
      // caller adds it to a time point, which a huge value would overflow.
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::chrono::seconds(v) > kMaxRegionCacheAge))
        return kMaxRegionCacheAge;
      if (ec == std::errc()) return std::chrono::seconds(v);
      return std::chrono::seconds(0);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return std::chrono::seconds(0);
}

}  // namespace tl::signal
