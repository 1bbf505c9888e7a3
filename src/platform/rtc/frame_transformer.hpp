#pragma once
// What happens to one encoded media frame on its way out (encryption) or in
// (decryption), and the cryptor state that follows from it. Runs on a
// GStreamer streaming thread, one frame at a time per direction; the layout
// is described in docs/e2ee-format.md.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/rtc/aes_gcm.hpp"
#include "platform/rtc/key_provider.hpp"

namespace tl::rtc {

// Our own numbering, reported unchanged to the room; see docs/e2ee-format.md.
enum class FrameCryptionState : int {
  New = 0,
  Ok = 1,
  EncryptionFailed = 2,
  DecryptionFailed = 3,
  MissingKey = 4,
  InternalError = 5,
};

struct FrameCryptorStateReport {
  std::string participant_identity;
  FrameCryptionState state = FrameCryptionState::New;
};

class FrameTransformer {
 public:
  enum class Direction { Encrypt, Decrypt };
  // Runs on the streaming thread: it must only post the report to its owner.
  using Observer = std::function<void(FrameCryptorStateReport)>;

  FrameTransformer(Direction direction, std::string identity, std::shared_ptr<KeyProvider> keys);

  struct Output {
    enum class Action { Pass, Replace, Drop } action = Action::Pass;
    std::vector<std::uint8_t> frame;  // for Replace
  };
  // A disabled receiver passes every frame, a disabled sender drops them.
  // Frames that cannot be encrypted are dropped rather than sent in the
  // clear; frames that cannot be decrypted are dropped rather than fed to
  // the decoder.
  Output transform(std::span<const std::uint8_t> frame);

  void set_enabled(bool enabled) { enabled_.store(enabled, std::memory_order_release); }
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  const std::string& participant_identity() const { return identity_; }
  FrameCryptionState state() const { return FrameCryptionState(state_.load(std::memory_order_acquire)); }
  // Told of every change of state (not of every frame).
  void set_observer(Observer observer);

 private:
  Output encrypt(std::span<const std::uint8_t> frame);
  Output decrypt(std::span<const std::uint8_t> frame);
  std::optional<AesKey> key(int key_index);
  Output settle(FrameCryptionState state, Output out);

  Direction direction_;
  std::string identity_;
  std::shared_ptr<KeyProvider> keys_;
  std::atomic<bool> enabled_{true};
  std::atomic<int> state_{int(FrameCryptionState::New)};
  gcm::IvSequence ivs_;

  std::mutex mutex_;  // the observer and the derived keys
  Observer observer_;
  std::uint64_t keys_generation_ = 0;
  std::map<int, AesKey> derived_;
};

}  // namespace tl::rtc
