#pragma once
// Debug text of protocol messages for logs. Secrets (access tokens, refreshed
// tokens, TURN user names and credentials) are replaced by "<redacted>" here,
// once, so no caller can log them by accident.

#include <string>

#include <google/protobuf/message.h>

namespace tl::signal {

// One-line debug form of any protocol message with every secret redacted and
// unknown fields left out (they could hold secrets of newer protocol versions).
std::string render(const google::protobuf::Message& message);

// Name of the oneof member a request or response carries ("join", "trickle"),
// or "empty".
std::string message_kind(const google::protobuf::Message& envelope);

}  // namespace tl::signal
