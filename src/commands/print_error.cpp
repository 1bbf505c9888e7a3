#include "commands/print_error.hpp"

#include "core/logging/log_output.hpp"

#include <unistd.h>

namespace tl::commands {

namespace {

// Decodes one UTF-8 sequence at `i`; an invalid byte reads as U+FFFD so that
// a stray byte cannot smuggle part of an escape sequence to the terminal.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto lead = static_cast<unsigned char>(s[i]);
  std::size_t extra = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + extra >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += extra + 1;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::size_t kMaxChars = 1000;

}  // namespace

std::string user_error_text(const Failure& failure) {
  std::string out = "Error: ";
  const std::string& m = failure.message();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < m.size() && kept < kMaxChars;) {
    char32_t cp = next_code_point(m, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    append_utf8(out, cp);
    ++kept;
  }
  return out;
}

int print_error(std::optional<Failure> failure) {
  if (!failure) return 0;
  std::string line = user_error_text(*failure) + "\n";
  failure.reset();
  std::lock_guard lock(core::stderr_lock());
  (void)core::write_all(STDERR_FILENO, line);
  return 1;
}

}  // namespace tl::commands
