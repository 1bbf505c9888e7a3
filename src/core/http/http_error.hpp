#pragma once
// Maps a failure of the HTTP client library to one of four fixed texts; the
// library's own wording is never shown.

#include <string>

#include "base/failure.hpp"

namespace tl::core {

struct HttpTransportError {
  int curl_code = 0;        // a CURLcode
  bool after_head = false;  // the final response head had arrived
  long os_errno = 0;        // the system error behind it, when libcurl kept one
};

std::string describe_http_error(const HttpTransportError& error);

// The kind that goes with the text: timed_out, unavailable (no connection,
// no name, no trusted peer), protocol (a response that could not be read).
FailureKind http_error_kind(const HttpTransportError& error);

}  // namespace tl::core
