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

std::string Failure::full() const {
  std::string out = message_;
  for (const Failure* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

}  // namespace tl
