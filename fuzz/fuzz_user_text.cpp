// The one line a failure shows users: valid UTF-8, no control characters,
// at most 1000 characters after "Error: ", whatever the message held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/utf8.hpp"
#include "commands/print_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  const std::string line = tl::commands::user_error_text(tl::Failure(message));
  constexpr std::string_view prefix = "Error: ";
  if (line.compare(0, prefix.size(), prefix) != 0) std::abort();
  if (!tl::utf8::valid(line)) std::abort();
  std::size_t chars = 0;
  for (std::size_t i = prefix.size(); i < line.size();) {
    char32_t cp = 0;
    std::size_t n = tl::utf8::sequence_length(line, i, &cp);
    if (n == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) std::abort();
    i += n;
    ++chars;
  }
  if (chars > 1000) std::abort();
  return 0;
}
