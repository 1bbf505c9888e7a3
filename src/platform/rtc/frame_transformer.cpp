#include "platform/rtc/frame_transformer.hpp"

#include <algorithm>

#include <openssl/crypto.h>

namespace tl::rtc {

namespace {

// sealed frame (ciphertext, tag) | IV | key index
constexpr std::size_t kTrailer = kIvSize + 1;
constexpr std::size_t kMinSealed = gcm::kTagSize + kTrailer;

}  // namespace

FrameTransformer::FrameTransformer(Direction direction, std::string identity, std::shared_ptr<KeyProvider> keys)
    : direction_(direction), identity_(std::move(identity)), keys_(std::move(keys)) {}

void FrameTransformer::set_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

FrameTransformer::Output FrameTransformer::transform(std::span<const std::uint8_t> frame) {
  // A disabled sender drops: its track was meant to be sealed, and a frame
  // that leaves in the clear cannot be taken back.
  if (!enabled()) return direction_ == Direction::Encrypt ? Output{Output::Action::Drop, {}} : Output{};
  return direction_ == Direction::Encrypt ? encrypt(frame) : decrypt(frame);
}

std::optional<AesKey> FrameTransformer::key(int key_index) {
  std::lock_guard lock(mutex_);
  if (auto gen = keys_->generation(); gen != keys_generation_) {
    for (auto& [i, k] : derived_) OPENSSL_cleanse(k.data(), k.size());
    derived_.clear();
    keys_generation_ = gen;
  }
  if (auto it = derived_.find(key_index); it != derived_.end()) return it->second;
  auto k = keys_->derive_key(key_index, KeyUse::Frame, identity_);
  if (k) derived_.emplace(key_index, *k);
  return k;
}

FrameTransformer::Output FrameTransformer::settle(FrameCryptionState state, Output out) {
  if (state_.exchange(int(state), std::memory_order_acq_rel) != int(state)) {
    std::lock_guard lock(mutex_);
    if (observer_) observer_({identity_, state});
  }
  return out;
}

FrameTransformer::Output FrameTransformer::encrypt(std::span<const std::uint8_t> frame) {
  const int index = keys_->current_key_index();
  auto k = key(index);
  if (!k) return settle(FrameCryptionState::MissingKey, {Output::Action::Drop, {}});
  auto iv = ivs_.next();
  if (!iv) return settle(FrameCryptionState::InternalError, {Output::Action::Drop, {}});
  auto sealed = gcm::seal(*k, *iv, frame);
  if (!sealed) return settle(FrameCryptionState::EncryptionFailed, {Output::Action::Drop, {}});
  sealed->insert(sealed->end(), iv->begin(), iv->end());
  sealed->push_back(std::uint8_t(index));
  return settle(FrameCryptionState::Ok, {Output::Action::Replace, std::move(*sealed)});
}

FrameTransformer::Output FrameTransformer::decrypt(std::span<const std::uint8_t> frame) {
  // Frames the server makes itself (silence while a track is muted) carry
  // this trailer and were never encrypted.
  auto sif = keys_->sif_trailer();
  if (!sif.empty() && frame.size() >= sif.size() && std::equal(sif.begin(), sif.end(), frame.end() - sif.size()))
    return {};
  if (frame.size() < kMinSealed) return settle(FrameCryptionState::DecryptionFailed, {Output::Action::Drop, {}});
  const int index = frame.back();
  gcm::Iv iv;
  std::copy(frame.end() - kTrailer, frame.end() - 1, iv.begin());
  auto k = key(index);
  if (!k) return settle(FrameCryptionState::MissingKey, {Output::Action::Drop, {}});
  auto plain = gcm::open(*k, iv, frame.first(frame.size() - kTrailer));
  if (!plain) return settle(FrameCryptionState::DecryptionFailed, {Output::Action::Drop, {}});
  return settle(FrameCryptionState::Ok, {Output::Action::Replace, std::move(*plain)});
}

}  // namespace tl::rtc
