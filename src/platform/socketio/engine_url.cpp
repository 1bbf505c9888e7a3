#include "platform/socketio/engine_url.hpp"

#include "base/ascii.hpp"

namespace tl::socketio {

Result<EngineTarget> engine_target(std::string_view url) {
  EngineTarget t;
  std::string_view rest;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail("Socket.IO URL has no scheme");
  std::string_view scheme = url.substr(0, scheme_end);
  if (ascii::iequals(scheme, "https") || ascii::iequals(scheme, "wss"))
    t.tls = true;
  else if (!ascii::iequals(scheme, "http") && !ascii::iequals(scheme, "ws"))
    return fail("Socket.IO URL scheme must be http, https, ws or wss");
  rest = url.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // Credentials in the URL would travel outside the auth object; refuse them.
  if (authority.find('@') != std::string_view::npos) return fail("Socket.IO URL must not carry credentials");
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("Socket.IO URL has an unclosed IPv6 address");
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("Socket.IO URL has a malformed host");
      t.port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) t.port = std::string(authority.substr(colon + 1));
  }
  if (t.host.empty()) return fail("Socket.IO URL has no host");
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  for (char c : t.port)
    if (c < '0' || c > '9') return fail("Socket.IO URL has a malformed port");
  if (t.port.size() > 5 || std::stoul(t.port) == 0 || std::stoul(t.port) > 65535)
    return fail("Socket.IO URL has a malformed port");

  tail = tail.substr(0, tail.find('#'));
  std::string_view path = tail.substr(0, tail.find('?'));
  std::string_view query = path.size() < tail.size() ? tail.substr(path.size() + 1) : std::string_view{};
  t.target = path.empty() ? "/" : std::string(path);
  if (t.target.back() != '/') t.target += '/';
  t.target += "?";
  if (!query.empty()) {
    t.target += query;
    t.target += "&";
  }
  t.target += "EIO=4&transport=websocket";
  return t;
}

}  // namespace tl::socketio
