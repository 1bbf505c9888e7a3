#include "platform/signal/signal_url.hpp"

#include "base/ascii.hpp"

#include <array>
#include <cctype>
#include <fmt/format.h>
#include <optional>

namespace tl::signal {

namespace {

using ascii::iequals;

bool ends_with_icase(std::string_view s, std::string_view suffix) { return ascii::iends_with(s, suffix); }

struct Split {
  std::string scheme, host, port, path;
};

std::optional<Split> split_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Split s;
  s.scheme = std::string(url.substr(0, sep));
  for (auto& c : s.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  auto q = tail.find_first_of("?#");
  s.path = std::string(tail.substr(0, q));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in URLs
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    s.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      s.port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      s.host = std::string(authority.substr(0, colon));
      s.port = std::string(authority.substr(colon + 1));
    } else {
      s.host = std::string(authority);
    }
  }
  if (s.host.empty()) return std::nullopt;
  for (char c : s.port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return s;
}

}  // namespace

tl::Result<SignalEndpoint> parse_signal_url(std::string_view url) {
  auto s = split_url(url);
  if (!s) return tl::fail("malformed URL");
  SignalEndpoint ep;
  if (s->scheme == "wss" || s->scheme == "https") {
    ep.tls = true;
  } else if (s->scheme == "ws" || s->scheme == "http") {
    ep.tls = false;
  } else {
    return tl::fail("unsupported scheme " + s->scheme);
  }
  ep.host = s->host;
  ep.port = s->port.empty() ? (ep.tls ? "443" : "80") : s->port;
  ep.base_path = s->path;
  while (!ep.base_path.empty() && ep.base_path.back() == '/') ep.base_path.pop_back();
  return ep;
}

std::string query_escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string signal_target(const SignalEndpoint& ep, const SignalOptions& o, const JoinQuery& q) {
  if (q.join_request) {
    return ep.base_path + "/rtc/v1?join_request=" + query_escape(*q.join_request);
  }
  std::string t = ep.base_path + "/rtc?";
  t += fmt::format("auto_subscribe={}", o.auto_subscribe ? 1 : 0);
  t += "&sdk=" + query_escape(o.sdk);
  t += "&version=" + query_escape(o.sdk_version);
  t += fmt::format("&protocol={}", signal_protocol_version);
  t += fmt::format("&client_protocol={}", o.legacy_client_protocol ? 1 : 2);
  t += fmt::format("&adaptive_stream={}", o.adaptive_stream ? 1 : 0);
  if (!o.other_sdks.empty()) t += "&other_sdks=" + query_escape(o.other_sdks);
  if (q.reconnect) {
    t += "&reconnect=1";
    if (!q.participant_sid.empty()) t += "&sid=" + query_escape(q.participant_sid);
  }
  return t;
}

// Cloud serves the region list at the host's root, whatever path the
// signalling URL has.
std::string region_settings_target(const SignalEndpoint&) { return "/settings/regions"; }

bool is_cloud_host(std::string_view url) {
  auto s = split_url(url);
  if (!s) return false;
  return ends_with_icase(s->host, ".livekit.cloud");
}

std::string base64_url_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Servers decode keys before they look at them, so "%61ccess_token" names
// the same parameter as "access_token". Malformed escapes stay as they are.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool is_secret_key(std::string_view raw_key) {
  std::string key = percent_decode(raw_key);
  return iequals(key, "access_token") || iequals(key, "token");
}

// Appends `params` with the value of every secret parameter replaced.
// "&" and ";" both separate parameters (HTML 4 and many servers).
void redact_parameters(std::string_view params, std::string& out) {
  while (true) {
    auto sep = params.find_first_of("&;");
    std::string_view pair = params.substr(0, sep);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (eq != std::string_view::npos && is_secret_key(key)) {
      out += key;
      out += "=<redacted>";
    } else {
      out += pair;
    }
    if (sep == std::string_view::npos) break;
    out += params[sep];
    params = params.substr(sep + 1);
  }
}

}  // namespace

std::string redact_url(std::string_view url) {
  std::string out;
  // Userinfo ("user:password@") is a credential whatever its form. Only a
  // real scheme starts an authority: a "://" inside a query value does not.
  if (auto sep = url.find("://"); sep != std::string_view::npos && is_scheme(url.substr(0, sep))) {
    std::string_view rest = url.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out += url.substr(0, sep + 3);
      out += "***";
      url = rest.substr(at);
    }
  }
  // The fragment begins at the first "#" wherever it stands; the query is
  // what lies between the first "?" before it and the fragment.
  std::optional<std::string_view> fragment;
  if (auto h = url.find('#'); h != std::string_view::npos) {
    fragment = url.substr(h + 1);
    url = url.substr(0, h);
  }
  if (auto qpos = url.find('?'); qpos == std::string_view::npos) {
    out += url;
  } else {
    out += url.substr(0, qpos + 1);
    redact_parameters(url.substr(qpos + 1), out);
  }
  if (fragment) {
    // Clients put tokens in fragments too (an implicit grant's
    // "#access_token=", a hash route's "#/done?token="); the query's rule
    // applies there.
    out += '#';
    std::string_view params = *fragment;
    if (auto q = params.find('?'); q != std::string_view::npos) {
      out += params.substr(0, q + 1);
      params = params.substr(q + 1);
    }
    redact_parameters(params, out);
  }
  return out;
}

}  // namespace tl::signal
