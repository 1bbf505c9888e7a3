#include "core/update/update_signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "base/process_libraries.hpp"
#include "base/utf8.hpp"

namespace tl::core {
namespace {

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64: whole quanta, padding only where the length needs
// it, and the unused bits of the last quantum zero, so every byte string has
// exactly one accepted text.
std::optional<std::string> strict_base64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (in.back() == '=') pad = in[in.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      int d;
      if (c == '=') {
        if (!last || j < 4 - pad) return std::nullopt;
        d = 0;
      } else {
        d = b64_value(c);
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    if (last && pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    if (last && pad == 1 && (v & 0xFF) != 0) return std::nullopt;
    out += static_cast<char>((v >> 16) & 0xFF);
    if (!(last && pad == 2)) out += static_cast<char>((v >> 8) & 0xFF);
    if (!(last && pad >= 1)) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// Lines without their "\n" (and a "\r" before it); a final newline does not
// start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

Result<> begin_sodium() {
  if (sodium_init() < 0) return fail("libsodium failed to initialise");
  return {};
}

// libsodium picks its implementations once per process and has no way to end.
const LibraryDriver& sodium_library() {
  static const auto* driver = new LibraryDriver{Library::sodium, "libsodium", &begin_sodium, {}, {}};
  return *driver;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<std::string> decode_update_signature(std::string_view text) {
  auto bytes = strict_base64(ascii::trim(text));
  if (!bytes) return fail("Invalid update signature encoding");
  if (!utf8::valid(*bytes)) return fail("Invalid update signature text");
  return std::move(*bytes);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail("Invalid embedded update verification key");
  auto raw = strict_base64(ascii::trim(lines[1]));
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail("Invalid embedded update verification key");
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("Invalid update signature");
  auto sig = strict_base64(ascii::trim(lines[1]));
  auto global = strict_base64(ascii::trim(lines[3]));
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail("Invalid update signature");
  MinisignSignature out;
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "ED")
    out.prehashed = true;
  else if (alg != "Ed")
    return fail("Invalid update signature");
  copy_bytes(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_bytes(out.signature, std::string_view(*sig).substr(10, 64));
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_bytes(out.global_signature, *global);
  return out;
}

bool verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view message) {
  auto sodium = ProcessLibraries::process().acquire(sodium_library());
  if (!sodium) return false;
  if (key.key_id != signature.key_id) return false;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  if (signature.prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    static_assert(crypto_generichash_BYTES_MAX == 64);
    if (crypto_generichash(hash, sizeof hash, msg, message.size(), nullptr, 0) != 0) return false;
    if (crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data()) != 0) return false;
  } else {
    if (crypto_sign_verify_detached(signature.signature.data(), msg, message.size(), key.key.data()) != 0) return false;
  }
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  return crypto_sign_verify_detached(signature.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(global_message.data()),
                                     global_message.size(), key.key.data()) == 0;
}

}  // namespace tl::core
