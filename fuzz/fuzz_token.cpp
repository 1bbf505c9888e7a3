// Token claims and URL-safe base64: the decoder accepts only the canonical
// form, so whatever it decodes encodes back to the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/auth/token_claims.hpp"
#include "platform/signal/signal_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tl::core::is_jwt_format(text);
  (void)tl::core::token_expiry_claim(text);
  if (auto decoded = tl::core::base64url_decode(text)) {
    std::string encoded = tl::signal::base64_url_encode(*decoded);
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    if (encoded != text) std::abort();
  }
  return 0;
}
