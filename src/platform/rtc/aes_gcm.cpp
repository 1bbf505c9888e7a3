#include "platform/rtc/aes_gcm.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace tl::rtc::gcm {

namespace {

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Ctx make_ctx() { return Ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

}  // namespace

Result<std::vector<std::uint8_t>> seal(const AesKey& key, const Iv& iv, std::span<const std::uint8_t> plain) {
  auto ctx = make_ctx();
  std::vector<std::uint8_t> out(plain.size() + kTagSize);
  int len = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), int(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), out.data() + plain.size()) != 1)
    return fail("AES-GCM encryption failed");
  return out;
}

std::optional<std::vector<std::uint8_t>> open(const AesKey& key, const Iv& iv, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kTagSize) return std::nullopt;
  auto cipher = sealed.first(sealed.size() - kTagSize);
  std::array<std::uint8_t, kTagSize> tag;
  std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());
  auto ctx = make_ctx();
  std::vector<std::uint8_t> out(cipher.size() + 1);  // room for Final on an empty input
  int len = 0, tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
      (!cipher.empty() && EVP_DecryptUpdate(ctx.get(), out.data(), &len, cipher.data(), int(cipher.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
    return std::nullopt;
  out.resize(cipher.size());
  return out;
}

Result<Iv> IvSequence::next() {
  std::lock_guard lock(mutex_);
  if (counter_ > 0xffffffffu) {
    if (RAND_bytes(prefix_.data(), int(prefix_.size())) != 1) return fail("no random bytes for an IV");
    counter_ = 0;
  }
  Iv iv;
  std::copy(prefix_.begin(), prefix_.end(), iv.begin());
  auto n = std::uint32_t(counter_++);
  for (int i = 0; i < 4; ++i) iv[8 + i] = std::uint8_t(n >> (24 - 8 * i));
  return iv;
}

}  // namespace tl::rtc::gcm
