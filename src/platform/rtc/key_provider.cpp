#include "platform/rtc/key_provider.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <fmt/format.h>

namespace tl::rtc {

namespace {

constexpr std::string_view kSalt = "tessaraloom e2ee v1";

Result<void> check_index(int key_index) {
  if (key_index < 0 || key_index > kMaxKeyIndex)
    return fail(fmt::format("key index {} is outside 0..{}", key_index, kMaxKeyIndex));
  return {};
}

}  // namespace

Result<void> KeyProvider::set_shared_key(int key_index, std::span<const std::uint8_t> key) {
  if (auto r = check_index(key_index); !r) return r;
  if (key.empty()) return fail("a shared key cannot be empty");
  std::lock_guard lock(mutex_);
  auto& slot = keys_[std::size_t(key_index)];
  if (!slot.empty()) OPENSSL_cleanse(slot.data(), slot.size());
  slot.assign(key.begin(), key.end());
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

bool KeyProvider::has_key(int key_index) const {
  if (key_index < 0 || key_index > kMaxKeyIndex) return false;
  std::lock_guard lock(mutex_);
  return !keys_[std::size_t(key_index)].empty();
}

Result<void> KeyProvider::set_current_key_index(int key_index) {
  if (auto r = check_index(key_index); !r) return r;
  current_.store(key_index, std::memory_order_release);
  return {};
}

void KeyProvider::set_sif_trailer(std::vector<std::uint8_t> trailer) {
  std::lock_guard lock(mutex_);
  sif_trailer_ = std::move(trailer);
}

std::vector<std::uint8_t> KeyProvider::sif_trailer() const {
  std::lock_guard lock(mutex_);
  return sif_trailer_;
}

std::optional<AesKey> KeyProvider::derive_key(int key_index, KeyUse use, std::string_view identity) const {
  if (key_index < 0 || key_index > kMaxKeyIndex) return std::nullopt;
  std::vector<std::uint8_t> ikm;
  {
    std::lock_guard lock(mutex_);
    ikm = keys_[std::size_t(key_index)];
  }
  if (ikm.empty()) return std::nullopt;
  // info = use label, 0, key index, 0, sender identity: every sender, use and
  // index gets its own key, so IVs drawn by one never repeat under another's.
  std::string info = use == KeyUse::Frame ? "frame" : "data";
  info.push_back('\0');
  info.push_back(char(std::uint8_t(key_index)));
  info.push_back('\0');
  info.append(identity);

  AesKey out{};
  bool ok = false;
  if (EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr)) {
    if (EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf)) {
      char digest[] = "SHA256";
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt.data()), kSalt.size()),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()), OSSL_PARAM_construct_end()};
      ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
      EVP_KDF_CTX_free(ctx);
    }
    EVP_KDF_free(kdf);
  }
  OPENSSL_cleanse(ikm.data(), ikm.size());
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace tl::rtc
