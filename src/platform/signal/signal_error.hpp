#pragma once
// The signalling client's failure value. The room engine decides on retries by
// kind, not by text: a refused handshake carries its HTTP status (401 and 403
// are final), a server leave during a resume carries the reason and action.

#include "base/expected.hpp"
#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace tl::signal {

class SignalError {
 public:
  enum class Kind {
    client,    // the server refused the WebSocket handshake with an HTTP status
    leave,     // the server answered a resume with a LeaveRequest
    timeout,   // no answer within the time limit
    ws,        // transport failure (connect, TLS, WebSocket)
    protocol,  // the server sent something we cannot use
    url,       // the signalling URL cannot be used
    region,    // region discovery failed
    closed,    // the client was closed or has no connection
  };

  // "client error: " + status + " - " + body: the kind the engine stops retrying on for 401/403.
  static SignalError client(std::uint16_t status, std::string body);
  // "server sent leave during reconnect: reason=" + reason + ", action=" + action.
  static SignalError leave_during_reconnect(std::int32_t reason, std::int32_t action);
  // A leave answering a fresh join: the same kind and the same text.
  static SignalError leave_during_join(std::int32_t reason, std::int32_t action);
  static SignalError timeout(std::string what);
  static SignalError ws(std::string what);
  static SignalError protocol(std::string what);
  static SignalError url(std::string what);
  static SignalError region(std::string what);
  static SignalError closed(std::string what);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // HTTP status of a refused handshake; 0 for every other kind.
  std::uint16_t status() const { return status_; }
  // Server's DisconnectReason and leave action for the leave kind; 0 otherwise.
  std::int32_t leave_reason() const { return reason_; }
  std::int32_t leave_action() const { return action_; }
  bool is_auth_refusal() const { return kind_ == Kind::client && (status_ == 401 || status_ == 403); }

  // What callers branch on: auth_rejected (with the status) for a 401/403
  // refusal, timed_out, unavailable for a server out of reach (transport,
  // region discovery), protocol for an answer we cannot use; none otherwise.
  tl::FailureKind failure_kind() const;
  // The same text, with failure_kind() and the refusal's status.
  tl::Failure to_failure() const;

  // The same error with every occurrence of `secret` in its text replaced: a
  // refusing server may echo the access token in its body, and this text
  // travels on into logs and status lines.
  SignalError without_secret(std::string_view secret) const;

 private:
  static SignalError leave_during(std::string_view phase, std::int32_t reason, std::int32_t action);
  SignalError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  std::int32_t reason_ = 0;
  std::int32_t action_ = 0;
};

template <class T>
using SignalResult = std::expected<T, SignalError>;

// Names as the logs print them ("ServerShutdown", "Reconnect").
std::string disconnect_reason_name(std::int32_t reason);
std::string leave_action_name(std::int32_t action);

}  // namespace tl::signal
