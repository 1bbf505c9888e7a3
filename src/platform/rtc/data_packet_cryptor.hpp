#pragma once
// Encrypts and decrypts data-channel payloads with the key provider's shared
// keys (AES-256-GCM; layout in docs/e2ee-format.md). Safe from any thread.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "platform/rtc/aes_gcm.hpp"
#include "platform/rtc/key_provider.hpp"

namespace tl::rtc {

// The only algorithm there is; its number is what callers pass.
enum class EncryptionAlgorithm : int { AesGcm = 0 };

struct EncryptedDataPacket {
  std::vector<std::uint8_t> payload;  // ciphertext and tag
  std::vector<std::uint8_t> iv;       // 12 bytes
  std::uint32_t key_index = 0;
};

class DataPacketCryptor {
 public:
  DataPacketCryptor(EncryptionAlgorithm algorithm, std::shared_ptr<KeyProvider> key_provider);

  // `identity` is the sender's: each sender has keys of its own. Fails for a
  // key index above 255 or one that holds no key.
  Result<EncryptedDataPacket> encrypt_data_packet(std::string_view identity, std::uint32_t key_index,
                                                  std::span<const std::uint8_t> payload);
  // Fails for an IV that is not 12 bytes, a key index without a key, and a
  // packet the key does not open (another key or sender, altered bytes).
  Result<std::vector<std::uint8_t>> decrypt_data_packet(std::string_view identity, const EncryptedDataPacket& packet);

 private:
  std::shared_ptr<KeyProvider> keys_;
  gcm::IvSequence ivs_;
};

}  // namespace tl::rtc
