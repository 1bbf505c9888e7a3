#include "platform/os/random_uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace tl::os {

namespace {

std::string format_uuid(bool hyphens) {
  std::uint8_t b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof b) {
    // getrandom only fails on kernels without it; fall back to the library's
    // entropy source rather than to a predictable name.
    std::random_device rd;
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string random_uuid_v4() { return format_uuid(true); }
std::string random_uuid_hex() { return format_uuid(false); }

}  // namespace tl::os
