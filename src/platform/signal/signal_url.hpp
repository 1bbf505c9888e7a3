#pragma once
// Signalling URLs: the base URL the caller gives (ws, wss, http or https), the
// join and resume targets with their query keys, the region settings address.
// The access token never goes into a URL we build: it travels in the
// Authorization header, so URLs may be logged once passed through redact_url.

#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "platform/signal/signal_options.hpp"

namespace tl::signal {

struct SignalEndpoint {
  bool tls = false;
  std::string host;
  std::string port;
  // Path of the base URL without a trailing "/", possibly empty.
  std::string base_path;
};

// What a join or resume asks for in its query.
struct JoinQuery {
  bool reconnect = false;
  std::string participant_sid;
  // For /rtc/v1: URL-safe base64 of the encoded WrappedJoinRequest; every
  // other key is then ignored by the server, so none is sent.
  std::optional<std::string> join_request;
};

tl::Result<SignalEndpoint> parse_signal_url(std::string_view url);

// Path and query of the WebSocket request, e.g. "/rtc?auto_subscribe=1&sdk=cpp...".
std::string signal_target(const SignalEndpoint& ep, const SignalOptions& options, const JoinQuery& q);

// "/settings/regions" at the host's root: a base path of the signalling URL
// is not part of it.
std::string region_settings_target(const SignalEndpoint& ep);

// Region failover exists only on LiveKit Cloud; self-hosted servers have no
// region settings route.
bool is_cloud_host(std::string_view url);

// URL-safe base64 with "=" padding, as the server decodes join_request.
std::string base64_url_encode(std::string_view bytes);

// Percent-encoding of a query value (RFC 3986 unreserved characters kept).
std::string query_escape(std::string_view s);

// Replaces the values of secret-bearing query keys ("access_token", "token")
// with "<redacted>" so the URL can be logged.
std::string redact_url(std::string_view url);

}  // namespace tl::signal
