#pragma once
// Shared keys for end-to-end encryption: one key per index (0 to 255), the
// index senders use now, and the trailer that marks frames the server makes
// itself. Every member is safe from any thread: cryptors read keys on
// GStreamer's streaming threads. No member ever returns or logs key bytes.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

namespace tl::rtc {

// Key indexes travel as one byte in every frame and packet.
inline constexpr int kMaxKeyIndex = 255;
// AES-GCM's 96-bit nonce.
inline constexpr std::size_t kIvSize = 12;

// What a derived key protects. Media frames and data packets never share a
// key, so their IV sequences can never meet under one.
enum class KeyUse : int { Frame = 0, DataPacket = 1 };

using AesKey = std::array<std::uint8_t, 32>;

class KeyProvider {
 public:
  static std::shared_ptr<KeyProvider> create() { return std::make_shared<KeyProvider>(); }

  // Fails for an index outside 0..255 or an empty key.
  Result<void> set_shared_key(int key_index, std::span<const std::uint8_t> key);
  bool has_key(int key_index) const;

  // The index senders encrypt with; fails outside 0..255.
  Result<void> set_current_key_index(int key_index);
  std::int32_t current_key_index() const { return current_.load(std::memory_order_acquire); }

  // Frames that end in this trailer were made by the server and are never
  // decrypted. Empty: no frame is exempt.
  void set_sif_trailer(std::vector<std::uint8_t> trailer);
  std::vector<std::uint8_t> sif_trailer() const;

  // The AES-256 key of one sender for one use at one index: HKDF-SHA256 over
  // the shared key, see docs/e2ee-format.md. None when that index holds no key.
  std::optional<AesKey> derive_key(int key_index, KeyUse use, std::string_view identity) const;
  // Changes whenever a key is set, so cryptors know their cached keys are stale.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::array<std::vector<std::uint8_t>, kMaxKeyIndex + 1> keys_;
  std::vector<std::uint8_t> sif_trailer_;
  std::atomic<std::int32_t> current_{0};
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tl::rtc
