#pragma once
// The signed release metadata: the feed's envelope around the manifest text,
// and the manifest that fixes target, version, digest and size of the
// release executable.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "core/records/json_node.hpp"

namespace tl::core {

// Feed answer, metadata file and signature file, and each envelope string.
inline constexpr std::size_t kUpdateMetadataLimit = 65536;
// Largest release executable accepted.
inline constexpr std::uint64_t kUpdateExecutableLimit = 256ull * 1024 * 1024;

struct UpdateEnvelope {
  std::string manifest;   // the manifest text exactly as signed
  std::string signature;  // base64 of a minisign signature file

  static std::expected<UpdateEnvelope, JsonError> read_node(const JsonNode& n);
  // Unknown keys are refused: "Invalid CLI release envelope".
  static Result<UpdateEnvelope> parse(std::string_view text);
};

struct ReleaseManifest {
  std::uint32_t schema = 0;
  std::string target;
  std::string version;
  std::string sha256;
  std::uint64_t size = 0;

  static std::expected<ReleaseManifest, JsonError> read_node(const JsonNode& n);
  // Unknown, missing or repeated keys are refused: "Invalid signed CLI manifest".
  static Result<ReleaseManifest> parse(std::string_view text);
};

// The checks on a verified manifest, in order: schema, target, version form,
// size, digest form.
Result<> check_release_manifest(const ReleaseManifest& manifest, std::string_view build_target);

// The manifest text, once its signature verifies with the key (both as base64
// of minisign's files) and its fields pass their checks.
Result<ReleaseManifest> verify_signed_manifest(std::string_view manifest_text, std::string_view signature_text,
                                               std::string_view key_text, std::string_view build_target);

bool is_lower_hex_digest(std::string_view text);

}  // namespace tl::core
