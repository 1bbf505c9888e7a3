#pragma once
// Semantic versions (semver.org 2.0.0): parsing and precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tl::core {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Dot-separated identifiers after "-" and after "+".
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // No leading "v", no leading zeros in numeric parts, no empty identifier.
  static std::optional<SemVer> parse(std::string_view text);
  // "major.minor.patch" only.
  std::string core_text() const;
};

// Precedence: build metadata is ignored; a pre-release sorts before its
// release; identifiers compare numerically when both are numbers.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace tl::core
