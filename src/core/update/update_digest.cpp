#include "core/update/update_digest.hpp"

#include <sodium.h>

namespace tl::core {
namespace {

crypto_hash_sha256_state* as_state(unsigned char* p) { return reinterpret_cast<crypto_hash_sha256_state*>(p); }

}  // namespace

static_assert(sizeof(crypto_hash_sha256_state) <= 128);

Sha256::Sha256() {
  // The hash functions need no library initialisation; sodium_init only
  // picks faster implementations.
  crypto_hash_sha256_init(as_state(state_));
}

void Sha256::update(std::string_view bytes) {
  crypto_hash_sha256_update(as_state(state_), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Sha256::hex() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(as_state(state_), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

}  // namespace tl::core
