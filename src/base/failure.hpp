#pragma once
// Failure values: every fallible operation returns Result<T>; nothing below the
// process entry ends the process. A Failure carries the message users see and
// an optional chain of causes for diagnostics.

#include "base/expected.hpp"
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tl {

// What kind of failure this is, set where it arises, so that callers branch on
// the kind and never on the text (which belongs to users and stays as it is).
enum class FailureKind {
  none,
  auth_rejected,  // the peer refused our credentials; http_status() says how
  timed_out,
  cancelled,
  unavailable,  // the peer or resource could not be reached
  protocol,     // the peer answered, but not in a form we accept
  too_large,    // a body or file passed its size limit
};

const char* failure_kind_name(FailureKind kind);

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

  // Marks the kind where the failure arises; http_status is the refusing
  // answer's status for auth_rejected (0 when there was none).
  Failure&& with_kind(FailureKind kind, int http_status = 0) &&;
  Failure& with_kind(FailureKind kind, int http_status = 0) &;
  // The nearest kind in the chain: a context added above keeps the cause's kind.
  FailureKind kind() const;
  bool is(FailureKind k) const { return kind() == k; }
  // The status of the failure that carries the kind, or 0.
  int http_status() const;

  // Plain form: the outermost message only, what users see.
  const std::string& message() const { return message_; }
  // Full form: the message, then every cause after ": ".
  std::string full() const;
  const Failure* cause() const { return cause_.get(); }

 private:
  const Failure* with_own_kind() const;

  std::string message_;
  std::shared_ptr<const Failure> cause_;
  FailureKind kind_ = FailureKind::none;
  int http_status_ = 0;
};

template <class T = void>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string message) { return std::unexpected(Failure(std::move(message))); }
inline std::unexpected<Failure> fail(Failure f) { return std::unexpected(std::move(f)); }

}  // namespace tl
