#include "core/http/http_error.hpp"

#include <curl/curl.h>

#include <cerrno>

namespace tl::core {

namespace {

// A connect or read that the system gave up on (ETIMEDOUT) is a time-out too,
// whatever libcurl code it surfaced as.
bool is_time_out(const HttpTransportError& error) {
  return static_cast<CURLcode>(error.curl_code) == CURLE_OPERATION_TIMEDOUT || error.os_errno == ETIMEDOUT;
}

bool is_unreachable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY: return true;
    default: return false;
  }
}

}  // namespace

std::string describe_http_error(const HttpTransportError& error) {
  if (is_time_out(error)) return "HTTP request timed out";
  if (is_unreachable(static_cast<CURLcode>(error.curl_code))) return "Could not connect to HTTP server";
  if (error.after_head) return "Could not read HTTP response";
  return "HTTP request failed";
}

FailureKind http_error_kind(const HttpTransportError& error) {
  if (is_time_out(error)) return FailureKind::timed_out;
  if (is_unreachable(static_cast<CURLcode>(error.curl_code))) return FailureKind::unavailable;
  if (error.after_head) return FailureKind::protocol;
  return FailureKind::none;
}

}  // namespace tl::core
