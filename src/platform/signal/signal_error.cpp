#include "platform/signal/signal_error.hpp"

#include "platform/signal/leave_names.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace tl::signal {

namespace {

// A refusal body is server text shown in logs and failures: keep it short
// and on one line.
std::string clean_body(std::string body) {
  constexpr std::size_t limit = 256;
  std::string out;
  out.reserve(std::min(body.size(), limit));
  for (char c : body) {
    if (out.size() >= limit) break;
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A leave is read the way the session reads one: a reason outside the
// enumeration is UnknownReason and an action above Reconnect is Disconnect,
// so a newer server's value never slips past a check for Disconnect.
std::int32_t known_reason(std::int32_t reason) { return reason >= 0 && reason <= 16 ? reason : 0; }
std::int32_t known_action(std::int32_t action) { return action >= 0 && action <= 2 ? action : 0; }

}  // namespace

SignalError SignalError::without_secret(std::string_view secret) const {
  constexpr std::string_view mask = "<redacted>";
  SignalError out = *this;
  if (secret.empty()) return out;
  for (std::size_t at = out.text_.find(secret); at != std::string::npos; at = out.text_.find(secret, at)) {
    out.text_.replace(at, secret.size(), mask);
    at += mask.size();
  }
  // A refusal body is cut at its length limit, which may leave the leading
  // part of the secret at the end of the text.
  constexpr std::size_t shortest_cut = 8;
  for (std::size_t n = std::min(secret.size() - 1, out.text_.size()); n >= shortest_cut; --n) {
    if (std::string_view(out.text_).substr(out.text_.size() - n) == secret.substr(0, n)) {
      out.text_.replace(out.text_.size() - n, n, mask);
      break;
    }
  }
  return out;
}

tl::FailureKind SignalError::failure_kind() const {
  switch (kind_) {
    case Kind::client: return is_auth_refusal() ? tl::FailureKind::auth_rejected : tl::FailureKind::none;
    case Kind::timeout: return tl::FailureKind::timed_out;
    case Kind::ws:
    case Kind::region: return tl::FailureKind::unavailable;
    case Kind::protocol: return tl::FailureKind::protocol;
    case Kind::closed:
    case Kind::leave:
    case Kind::url: break;
  }
  return tl::FailureKind::none;
}

tl::Failure SignalError::to_failure() const {
  return tl::Failure(text_).with_kind(failure_kind(), kind_ == Kind::client ? status_ : 0);
}

SignalError SignalError::client(std::uint16_t status, std::string body) {
  std::string b = clean_body(std::move(body));
  SignalError e(Kind::client,
                b.empty() ? fmt::format("client error: {}", status) : fmt::format("client error: {} - {}", status, b));
  e.status_ = status;
  return e;
}

// The server's leave in place of the answer a connect waits for; `phase` names
// that connect ("join" or "reconnect").
SignalError SignalError::leave_during(std::string_view phase, std::int32_t reason, std::int32_t action) {
  reason = known_reason(reason);
  action = known_action(action);
  SignalError e(Kind::leave, fmt::format("server sent leave during {}: reason={}, action={}", phase,
                                         disconnect_reason_name(reason), leave_action_name(action)));
  e.reason_ = reason;
  e.action_ = action;
  return e;
}

SignalError SignalError::leave_during_reconnect(std::int32_t reason, std::int32_t action) {
  return leave_during("reconnect", reason, action);
}

// The leave kind has one text wherever the leave arrives, so logs and the
// people reading them know it by that text alone.
SignalError SignalError::leave_during_join(std::int32_t reason, std::int32_t action) {
  return leave_during("reconnect", reason, action);
}

SignalError SignalError::timeout(std::string what) { return {Kind::timeout, "timeout: " + what}; }
SignalError SignalError::ws(std::string what) { return {Kind::ws, "ws failure: " + what}; }
SignalError SignalError::protocol(std::string what) { return {Kind::protocol, "protocol error: " + what}; }
SignalError SignalError::url(std::string what) { return {Kind::url, "invalid signalling URL: " + what}; }
SignalError SignalError::region(std::string what) { return {Kind::region, "region error: " + what}; }
SignalError SignalError::closed(std::string what) { return {Kind::closed, "signal client closed: " + what}; }

std::string disconnect_reason_name(std::int32_t reason) {
  if (auto known = known_name(kDisconnectReasonNames, reason)) return std::string(*known);
  return fmt::format("UnknownReason({})", reason);
}

std::string leave_action_name(std::int32_t action) {
  if (auto known = known_name(kLeaveActionNames, action)) return std::string(*known);
  return fmt::format("Disconnect({})", action);
}

}  // namespace tl::signal
