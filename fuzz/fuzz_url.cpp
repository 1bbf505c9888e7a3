// URL parsing and redaction: a redacted URL shows no userinfo and redacting
// it again changes nothing.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/signal/signal_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  if (auto ep = tl::signal::parse_signal_url(url)) {
    (void)tl::signal::signal_target(*ep, tl::signal::SignalOptions{}, tl::signal::JoinQuery{});
    (void)tl::signal::region_settings_target(*ep);
  }
  (void)tl::signal::is_cloud_host(url);
  (void)tl::signal::query_escape(url);

  const std::string shown = tl::signal::redact_url(url);
  if (tl::signal::redact_url(shown) != shown) std::abort();
  // After a real scheme, whatever precedes the host is masked whole.
  auto is_scheme = [](std::string_view p) {
    if (p.empty() || !std::isalpha(static_cast<unsigned char>(p.front()))) return false;
    for (char c : p)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
  };
  if (auto sep = shown.find("://"); sep != std::string::npos && is_scheme(std::string_view(shown).substr(0, sep))) {
    std::string_view rest = std::string_view(shown).substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    auto at = authority.rfind('@');
    if (at != std::string_view::npos && authority.substr(0, at) != "***") std::abort();
  }
  return 0;
}
