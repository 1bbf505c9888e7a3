#include "commands/print_error.hpp"

#include "base/utf8.hpp"
#include "core/logging/log_output.hpp"

#include <unistd.h>

namespace tl::commands {

namespace {

constexpr std::size_t kMaxChars = 1000;

}  // namespace

std::string user_error_text(const Failure& failure) {
  return "Error: " + utf8::printable(failure.message(), kMaxChars);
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
