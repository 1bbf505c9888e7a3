#pragma once
// What the room engine passes to the signalling connect besides URL and token.

#include "base/version.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tl::signal {

class RegionCache;

struct SignalOptions {
  std::string sdk = "cpp";
  std::string sdk_version = std::string(kProjectVersion);
  // Sent only when not empty.
  std::string other_sdks;
  // One limit for TCP connect, TLS, the WebSocket upgrade (both of them when
  // the single-connection path falls back) and the first server message,
  // counted from the start of the attempt. Each region tried after a failure
  // is a new attempt.
  std::chrono::milliseconds connect_timeout{5000};
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  // Join on /rtc/v1 with the publisher offer inside the join request; falls
  // back to two peer connections on servers without that path.
  bool single_peer_connection = false;
  // Announce client protocol 1 instead of 2 to the other participants.
  bool legacy_client_protocol = false;
  // A PEM file trusted for wss and region fetches besides the system store
  // (the HTTP client's extra CA file).
  std::optional<std::string> ca_file;
  // Where the region lists of Cloud servers are kept between connects; its
  // owner is the room connector. Without one a fallback fetches the list for
  // that connect alone.
  std::shared_ptr<RegionCache> region_cache;
};

// Signalling protocol level we announce: 16 is the lowest that enables every
// server behaviour the engine handles (leave actions, request responses for
// successful requests, room moves).
inline constexpr int signal_protocol_version = 16;

}  // namespace tl::signal
