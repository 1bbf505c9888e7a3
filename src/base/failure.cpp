#include "base/failure.hpp"

#include <cstring>

namespace tl {

Failure Failure::context(std::string message, Failure cause) {
  Failure f(std::move(message));
  f.cause_ = std::make_shared<const Failure>(std::move(cause));
  return f;
}

Failure Failure::context(std::string message, std::string cause_text) {
  return context(std::move(message), Failure(std::move(cause_text)));
}

Failure Failure::context(std::string message, std::error_code ec) {
  return context(std::move(message), from_error_code(ec));
}

Failure Failure::from_errno(int err) { return Failure(std::strerror(err)); }

Failure Failure::from_error_code(std::error_code ec) { return Failure(ec.message()); }

const char* failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::none: return "none";
    case FailureKind::auth_rejected: return "auth_rejected";
    case FailureKind::timed_out: return "timed_out";
    case FailureKind::cancelled: return "cancelled";
    case FailureKind::unavailable: return "unavailable";
    case FailureKind::protocol: return "protocol";
    case FailureKind::too_large: return "too_large";
  }
  return "none";
}

Failure&& Failure::with_kind(FailureKind kind, int http_status) && {
  kind_ = kind;
  http_status_ = http_status;
  return std::move(*this);
}

Failure& Failure::with_kind(FailureKind kind, int http_status) & {
  kind_ = kind;
  http_status_ = http_status;
  return *this;
}

const Failure* Failure::with_own_kind() const {
  for (const Failure* f = this; f != nullptr; f = f->cause_.get()) {
    if (f->kind_ != FailureKind::none) return f;
  }
  return nullptr;
}

FailureKind Failure::kind() const {
  const Failure* f = with_own_kind();
  return f != nullptr ? f->kind_ : FailureKind::none;
}

int Failure::http_status() const {
  const Failure* f = with_own_kind();
  return f != nullptr ? f->http_status_ : 0;
}

std::string Failure::full() const {
  std::string out = message_;
  for (const Failure* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

}  // namespace tl
