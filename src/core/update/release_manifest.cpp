#include "core/update/release_manifest.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/records/record_reader.hpp"
#include "core/update/semver.hpp"
#include "core/update/update_signature.hpp"

namespace tl::core {
namespace {

// Record reading skips unknown keys; signed metadata must not carry any.
std::optional<JsonError> refuse_unknown_keys(const JsonNode& n, std::initializer_list<std::string_view> keys) {
  if (n.kind != JsonNode::Kind::object) return std::nullopt;
  for (const auto& [key, value] : n.members) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      return JsonError{"unknown field `" + key + "`", value.end};
  }
  return std::nullopt;
}

}  // namespace

std::expected<UpdateEnvelope, JsonError> UpdateEnvelope::read_node(const JsonNode& n) {
  if (auto e = refuse_unknown_keys(n, {"manifest", "signature"})) return std::unexpected(*e);
  UpdateEnvelope r;
  const FieldSpec fields[] = {
      {"manifest", false, false, bind(r.manifest)},
      {"signature", false, false, bind(r.signature)},
  };
  if (auto e = read_record(n, "struct Envelope", "struct Envelope with 2 elements", fields)) return std::unexpected(*e);
  return r;
}

Result<UpdateEnvelope> UpdateEnvelope::parse(std::string_view text) {
  auto r = read_from_text<UpdateEnvelope>(text);
  if (!r) return fail(Failure::context("Invalid CLI release envelope", r.error()));
  return r;
}

std::expected<ReleaseManifest, JsonError> ReleaseManifest::read_node(const JsonNode& n) {
  if (auto e = refuse_unknown_keys(n, {"schema", "target", "version", "sha256", "size"})) return std::unexpected(*e);
  ReleaseManifest r;
  const FieldSpec fields[] = {
      {"schema", false, false, bind(r.schema)},   {"target", false, false, bind(r.target)},
      {"version", false, false, bind(r.version)}, {"sha256", false, false, bind(r.sha256)},
      {"size", false, false, bind(r.size)},
  };
  if (auto e = read_record(n, "struct Manifest", "struct Manifest with 5 elements", fields)) return std::unexpected(*e);
  return r;
}

Result<ReleaseManifest> ReleaseManifest::parse(std::string_view text) {
  auto r = read_from_text<ReleaseManifest>(text);
  if (!r) return fail(Failure::context("Invalid signed CLI manifest", r.error()));
  return r;
}

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<> check_release_manifest(const ReleaseManifest& m, std::string_view build_target) {
  if (m.schema != 1) return fail("Unsupported CLI update manifest schema");
  if (m.target != build_target) return fail("Signed update is for a different operating system or architecture");
  auto version = SemVer::parse(m.version);
  if (!version) return fail("Invalid signed release version");
  if (!version->pre_release.empty() || !version->build.empty() || version->core_text() != m.version)
    return fail("CLI self-update accepts canonical stable release versions only");
  if (m.size < 1 || m.size > kUpdateExecutableLimit) return fail("Signed binary size is outside the supported limit");
  if (!is_lower_hex_digest(m.sha256)) return fail("Invalid signed binary digest");
  return {};
}

Result<ReleaseManifest> verify_signed_manifest(std::string_view manifest_text, std::string_view signature_text,
                                               std::string_view key_text, std::string_view build_target) {
  if (manifest_text.size() > kUpdateMetadataLimit || signature_text.size() > kUpdateMetadataLimit)
    return fail("Update metadata exceeds its size limit");
  auto key_file = decode_update_signature(key_text);
  if (!key_file) return fail("Invalid embedded update verification key");
  auto key = parse_minisign_public_key(*key_file);
  if (!key) return std::unexpected(key.error());
  auto signature_file = decode_update_signature(signature_text);
  if (!signature_file) return std::unexpected(signature_file.error());
  auto signature = parse_minisign_signature(*signature_file);
  if (!signature) return std::unexpected(signature.error());
  if (!verify_minisign(*key, *signature, manifest_text))
    return fail("Update signature verification failed; nothing was installed");
  auto manifest = ReleaseManifest::parse(manifest_text);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto ok = check_release_manifest(*manifest, build_target); !ok) return std::unexpected(ok.error());
  return manifest;
}

}  // namespace tl::core
