#include "platform/rtc/data_packet_cryptor.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

namespace tl::rtc {

namespace {

Result<AesKey> key_for(const KeyProvider& keys, std::string_view identity, std::uint32_t key_index) {
  if (key_index > std::uint32_t(kMaxKeyIndex))
    return fail(fmt::format("key index {} is outside 0..{}", key_index, kMaxKeyIndex));
  auto key = keys.derive_key(int(key_index), KeyUse::DataPacket, identity);
  if (!key) return fail(fmt::format("no key at index {}", key_index));
  return *key;
}

}  // namespace

DataPacketCryptor::DataPacketCryptor(EncryptionAlgorithm, std::shared_ptr<KeyProvider> key_provider)
    : keys_(std::move(key_provider)) {}

Result<EncryptedDataPacket> DataPacketCryptor::encrypt_data_packet(std::string_view identity, std::uint32_t key_index,
                                                                   std::span<const std::uint8_t> payload) {
  auto key = key_for(*keys_, identity, key_index);
  if (!key) return fail(key.error());
  auto iv = ivs_.next();
  if (!iv) return fail(iv.error());
  auto sealed = gcm::seal(*key, *iv, payload);
  OPENSSL_cleanse(key->data(), key->size());
  if (!sealed) return fail(sealed.error());
  return EncryptedDataPacket{std::move(*sealed), {iv->begin(), iv->end()}, key_index};
}

Result<std::vector<std::uint8_t>> DataPacketCryptor::decrypt_data_packet(std::string_view identity,
                                                                         const EncryptedDataPacket& packet) {
  if (packet.iv.size() != kIvSize) return fail(fmt::format("IV of {} bytes, not {}", packet.iv.size(), kIvSize));
  auto key = key_for(*keys_, identity, packet.key_index);
  if (!key) return fail(key.error());
  gcm::Iv iv;
  std::copy(packet.iv.begin(), packet.iv.end(), iv.begin());
  auto plain = gcm::open(*key, iv, packet.payload);
  OPENSSL_cleanse(key->data(), key->size());
  if (!plain) return fail(Failure("the packet does not open with this key").with_kind(FailureKind::protocol));
  return std::move(*plain);
}

}  // namespace tl::rtc
