// The HTTP body decoder: any bytes become valid UTF-8, and valid UTF-8 passes
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = tl::utf8::lossy(bytes);
  if (!tl::utf8::valid(text)) std::abort();
  if (tl::utf8::valid(bytes) != (text == bytes)) std::abort();
  if (tl::utf8::lossy(text) != text) std::abort();
  return 0;
}
