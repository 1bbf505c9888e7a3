#pragma once
// AES-256-GCM through OpenSSL, and the IV sequence every cryptor draws from.
// Shared by the frame and data-packet cryptors; the layouts around these
// sealed bytes are described in docs/e2ee-format.md.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/failure.hpp"
#include "platform/rtc/key_provider.hpp"

namespace tl::rtc::gcm {

inline constexpr std::size_t kTagSize = 16;
using Iv = std::array<std::uint8_t, kIvSize>;

// Ciphertext followed by the 16-byte tag.
Result<std::vector<std::uint8_t>> seal(const AesKey& key, const Iv& iv, std::span<const std::uint8_t> plain);
// The plain bytes, or none when the tag does not match (wrong key, altered
// bytes) or the input is shorter than a tag.
std::optional<std::vector<std::uint8_t>> open(const AesKey& key, const Iv& iv, std::span<const std::uint8_t> sealed);

// IVs that never repeat within one sequence: 8 random bytes, then a 32-bit
// counter. The random part is drawn again before the counter would wrap, and
// differs between sequences (cryptors, processes) with odds of 2^-64 per pair.
class IvSequence {
 public:
  Result<Iv> next();

 private:
  std::mutex mutex_;
  std::array<std::uint8_t, 8> prefix_{};
  std::uint64_t counter_ = std::uint64_t(1) << 32;  // draws a prefix on first use
};

}  // namespace tl::rtc::gcm
