// What the update feed and release files can hold: the envelope, the
// manifest and minisign key and signature files, verified against a fixed
// key. Besides no crash, leak or UB: nothing verifies but the manifest the
// seeds were signed for, so no input forges a release.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/update/release_manifest.hpp"
#include "core/update/update_signature.hpp"

using namespace tl::core;

namespace {

// Base64 of a minisign public key file made for these seeds alone; its secret
// key was not kept.
constexpr std::string_view kSeedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTA2OTNDM0Y3QkJGNjQxNQpSV1FWWkw5N1B6eHBvTjk1WHcxNW04ZGQzUFhHN3"
    "E1RlNXQ25Ib1lxWTlQMTBsSy9Wc1pteUh1aQo=";
constexpr std::string_view kSignedManifest =
    R"({"schema":1,"target":"x86_64-unknown-linux-gnu","version":"1.4.2","sha256":")"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    R"(","size":12345})";
constexpr std::string_view kTarget = "x86_64-unknown-linux-gnu";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto envelope = UpdateEnvelope::parse(text)) {
    auto verified = verify_signed_manifest(envelope->manifest, envelope->signature, kSeedKey, kTarget);
    if (verified && envelope->manifest != kSignedManifest) std::abort();
  }
  (void)ReleaseManifest::parse(text);
  if (auto decoded = decode_update_signature(text)) {
    (void)parse_minisign_public_key(*decoded);
    (void)parse_minisign_signature(*decoded);
  }
  (void)parse_minisign_public_key(text);
  if (auto signature = parse_minisign_signature(text)) {
    auto key_file = decode_update_signature(kSeedKey);
    auto key = parse_minisign_public_key(*key_file);
    if (key && verify_minisign(*key, *signature, text)) std::abort();  // a signature file cannot sign itself
  }
  return 0;
}
