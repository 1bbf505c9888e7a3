#pragma once
// Failure values: every fallible operation returns Result<T>; nothing below the
// process entry ends the process. A Failure carries the message users see and
// an optional chain of causes for diagnostics.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tl {

class Failure {
 public:
  // Message: a fixed or formatted text, no cause.
  explicit Failure(std::string message) : message_(std::move(message)) {}

  // Context: a step message over an existing failure, which stays in the chain.
  static Failure context(std::string message, Failure cause);
  // Context over a library or OS error text (the text becomes the cause).
  static Failure context(std::string message, std::string cause_text);
  // Context over an operating-system error.
  static Failure context(std::string message, std::error_code ec);
  // Conversion: an OS error becomes a failure whose message is the error's text.
  static Failure from_errno(int err);
  static Failure from_error_code(std::error_code ec);
  // Replacement is simply Failure(fixed_text): the replaced error is dropped and
  // never reaches users or logs through the chain.

  // Plain form: the outermost message only, what users see.
  const std::string& message() const { return message_; }
  // Full form: the message, then every cause after ": ".
  std::string full() const;
  const Failure* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Failure> cause_;
};

template <class T = void>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string message) {
  return std::unexpected(Failure(std::move(message)));
}
inline std::unexpected<Failure> fail(Failure f) { return std::unexpected(std::move(f)); }

}  // namespace tl
