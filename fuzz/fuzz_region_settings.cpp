// The region list and its Cache-Control header from a server: the first line
// of the input is the header, the rest the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/signal/region_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view header = input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
  // Saturated, so that adding it to a time point cannot overflow.
  const auto age = tl::signal::cache_max_age(header);
  if (age.count() < 0 || age > tl::signal::kMaxRegionCacheAge) std::abort();
  (void)tl::signal::parse_region_settings(body);
  (void)tl::signal::parse_region_settings(input);
  return 0;
}
