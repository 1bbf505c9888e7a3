#pragma once
// Release signatures in minisign's format over Ed25519 (libsodium). The
// verification key and every signature travel as standard base64 of the
// files minisign writes.
//
// A key file: an untrusted comment line, then base64 of "Ed", an 8-byte key
// id and the 32-byte public key. A signature file has four lines: an
// untrusted comment; base64 of the algorithm ("Ed" signs the message itself,
// "ED" its 64-byte BLAKE2b hash), the key id and the 64-byte signature;
// "trusted comment: " and its text; base64 of the global signature, which
// covers the 64 signature bytes followed by the trusted comment text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace tl::core {

// Trims white space, decodes strict standard base64 (canonical "=" padding,
// no stray bits) and requires UTF-8. Failures: "Invalid update signature
// encoding", "Invalid update signature text".
Result<std::string> decode_update_signature(std::string_view text);

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The decoded text of a key file; fails with "Invalid embedded update
// verification key".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The decoded text of a signature file; fails with "Invalid update signature".
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// True when the key ids match and both the signature over `message` and the
// global signature over the trusted comment are valid.
bool verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view message);

}  // namespace tl::core
