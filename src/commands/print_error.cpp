#include "commands/print_error.hpp"

#include "base/utf8.hpp"
#include "core/logging/log_output.hpp"

#include <unistd.h>

namespace tl::commands {

namespace {

// Decodes one UTF-8 sequence at `i`; an invalid byte reads as U+FFFD so that
// a stray byte cannot smuggle part of an escape sequence to the terminal.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  std::size_t n = utf8::sequence_length(s, i, &cp);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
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
    utf8::append(out, cp);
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
