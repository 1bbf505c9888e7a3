#include "core/auth/token_claims.hpp"

#include <nlohmann/json.hpp>

#include <clocale>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <locale.h>
#include <vector>

namespace tl::core {
namespace {

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool is_token_part(std::string_view part) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::mbstate_t state{};
  const char* p = part.data();
  size_t left = part.size();
  while (left > 0) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (std::isalnum(c) == 0 && c != '-' && c != '_') return false;
      ++p;
      --left;
      continue;
    }
    if (utf8 == static_cast<locale_t>(nullptr)) return false;
    wchar_t wc = 0;
    locale_t old = uselocale(utf8);
    size_t n = std::mbrtowc(&wc, p, left, &state);
    bool alnum = n != static_cast<size_t>(-1) && n != static_cast<size_t>(-2) && n != 0 && iswalnum_l(wc, utf8) != 0;
    uselocale(old);
    if (!alnum) return false;
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

bool is_jwt_format(std::string_view token) {
  auto parts = split_dots(token);
  if (parts.size() != 3) return false;
  for (auto part : parts)
    if (part.empty() || !is_token_part(part)) return false;
  return true;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero in a canonical encoding.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> token_expiry_claim(std::string_view token) {
  auto parts = split_dots(token);
  if (parts.size() != 3) return std::nullopt;
  auto payload = base64url_decode(parts[1]);
  if (!payload) return std::nullopt;
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  auto it = claims.find("exp");
  if (it == claims.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto exp = it->get<std::uint64_t>();
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(exp, std::numeric_limits<std::uint32_t>::max()));
  }
  auto exp = it->get<std::int64_t>();
  if (exp < 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(exp, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace tl::core
