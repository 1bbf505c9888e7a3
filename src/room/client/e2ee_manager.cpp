#include "room/client/e2ee_manager.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace tl::room {

namespace {

// Packet-trailer features a subscriber could act on.
bool known_trailer_feature(std::int32_t f) { return f >= 0 && f <= 2; }

}  // namespace

E2eeManager::E2eeManager(std::optional<E2eeOptions> options, bool data_packets)
    : options_(std::move(options)), enabled_(options_.has_value()), data_packets_(data_packets && options_) {
  if (options_ && !options_->key_provider) options_->key_provider = rtc::KeyProvider::create();
  if (options_)
    data_cryptor_ = std::make_shared<rtc::DataPacketCryptor>(rtc::EncryptionAlgorithm::AesGcm, options_->key_provider);
}

E2eeManager::~E2eeManager() = default;

std::shared_ptr<E2eeManager> E2eeManager::for_room(std::optional<E2eeOptions> e2ee,
                                                   std::optional<E2eeOptions> encryption) {
  if (encryption) return std::make_shared<E2eeManager>(std::move(encryption), true);
  return std::make_shared<E2eeManager>(std::move(e2ee), false);
}

bool E2eeManager::initialized() const {
  std::lock_guard lock(mutex_);
  return options_.has_value();
}

bool E2eeManager::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_ && options_.has_value();
}

std::uint8_t E2eeManager::encryption_type() const {
  std::lock_guard lock(mutex_);
  return options_ ? options_->encryption_type : kEncryptionNone;
}

std::shared_ptr<rtc::KeyProvider> E2eeManager::key_provider() const {
  std::lock_guard lock(mutex_);
  return options_ ? options_->key_provider : nullptr;
}

std::optional<std::uint32_t> E2eeManager::key_index() const {
  auto keys = key_provider();
  if (!keys) return std::nullopt;
  return std::uint32_t(keys->current_key_index());
}

bool E2eeManager::data_packet_encryption() const {
  std::lock_guard lock(mutex_);
  return data_packets_;
}

Result<engine::EncryptedPacket> E2eeManager::encrypt_data(std::span<const std::uint8_t> payload,
                                                          std::string_view identity, std::uint32_t key_index) {
  std::lock_guard lock(mutex_);
  if (!data_cryptor_) return fail("DataPacketCryptor is not initialized");
  auto sealed = data_cryptor_->encrypt_data_packet(identity, key_index, payload);
  if (!sealed) return fail("Encryption failed: " + sealed.error().full());
  return engine::EncryptedPacket{std::move(sealed->payload), std::move(sealed->iv), sealed->key_index};
}

std::optional<std::vector<std::uint8_t>> E2eeManager::handle_encrypted_data(std::span<const std::uint8_t> data,
                                                                            std::span<const std::uint8_t> iv,
                                                                            std::uint32_t key_index,
                                                                            std::string_view identity) {
  std::lock_guard lock(mutex_);
  if (!data_cryptor_) return std::nullopt;
  rtc::EncryptedDataPacket packet{{data.begin(), data.end()}, {iv.begin(), iv.end()}, key_index};
  auto plain = data_cryptor_->decrypt_data_packet(identity, packet);
  if (!plain) {
    log::warn(log::target::e2ee_manager, "handle_encrypted_data error: Decryption failed: {}", plain.error().full());
    return std::nullopt;
  }
  return std::move(*plain);
}

void E2eeManager::set_sif_trailer(std::vector<std::uint8_t> trailer) {
  if (auto keys = key_provider()) keys->set_sif_trailer(std::move(trailer));
}

void E2eeManager::on_local_track_published(const CryptorTrack& track) {
  // No packet-trailer handler can exist here: the layer has no video path.
  if (track.kind == rtc::MediaKind::Video)
    log::info(log::target::e2ee_manager, "packet_trailer not enabled for published track {} from {}", track.track_sid,
              track.participant_identity);
  if (initialized() && track.encryption_type != kEncryptionNone) attach(track, true);
}

void E2eeManager::on_track_subscribed(const CryptorTrack& track,
                                      const std::vector<std::int32_t>& packet_trailer_features) {
  if (track.kind == rtc::MediaKind::Video) {
    bool known = std::any_of(packet_trailer_features.begin(), packet_trailer_features.end(), known_trailer_feature);
    // A receiver packet-trailer handler needs a frame transformer webrtcbin does not have.
    if (known)
      log::info(log::target::e2ee_manager, "packet_trailer handler not available for subscribed track {} from {}",
                track.track_sid, track.participant_identity);
    else
      log::debug(log::target::e2ee_manager,
                 "skipping packet_trailer handler for subscribed track {} from {} without advertised packet trailer "
                 "support",
                 track.track_sid, track.participant_identity);
  }
  if (initialized() && track.encryption_type != kEncryptionNone) attach(track, false);
}

void E2eeManager::attach(const CryptorTrack& track, bool sender) {
  if (!track.transceiver) {
    log::warn(log::target::e2ee_manager, "no frame cryptor for track {} from {}: it has no transceiver",
              track.track_sid, track.participant_identity);
    return;
  }
  std::shared_ptr<rtc::FrameCryptor> cryptor;
  {
    std::lock_guard lock(mutex_);
    if (!options_) return;
    // Runs on the streaming thread: only a push into the room's queue.
    auto forward = [sink = sink_](rtc::FrameCryptorStateReport r) {
      std::lock_guard lock(sink->mutex);
      if (sink->sender) (void)sink->sender->push({std::move(r.participant_identity), int(r.state)});
    };
    auto made =
        sender ? rtc::FrameCryptor::for_sender(*track.transceiver, track.participant_identity,
                                               rtc::EncryptionAlgorithm::AesGcm, options_->key_provider, forward)
               : rtc::FrameCryptor::for_receiver(*track.transceiver, track.participant_identity,
                                                 rtc::EncryptionAlgorithm::AesGcm, options_->key_provider, forward);
    if (!made) {
      log::warn(log::target::e2ee_manager, "no frame cryptor for track {} from {}: {}", track.track_sid,
                track.participant_identity, made.error().full());
      return;
    }
    cryptor = *made;
    cryptor->set_enabled(enabled_);
  }
  std::lock_guard lock(mutex_);
  // An older cryptor under the same key is let go here.
  frame_cryptors_[{track.participant_identity, track.track_sid}] = std::move(cryptor);
}

void E2eeManager::remove_frame_cryptor(const std::string& participant_identity, const std::string& track_sid) {
  log::debug(log::target::e2ee_manager, "removing frame cryptor for {}", participant_identity);
  std::shared_ptr<rtc::FrameCryptor> gone;
  std::lock_guard lock(mutex_);
  if (auto it = frame_cryptors_.find({participant_identity, track_sid}); it != frame_cryptors_.end()) {
    gone = std::move(it->second);
    frame_cryptors_.erase(it);
  }
}

void E2eeManager::cleanup() {
  std::lock_guard lock(mutex_);
  for (auto& [key, cryptor] : frame_cryptors_) cryptor->set_enabled(false);
  frame_cryptors_.clear();
}

async::Queue<E2eeStateReport>::Receiver E2eeManager::state_reports() {
  auto [sender, receiver] = async::Queue<E2eeStateReport>::create();
  std::lock_guard lock(sink_->mutex);
  sink_->sender = std::move(sender);
  return std::move(receiver);
}

std::shared_ptr<rtc::FrameCryptor> E2eeManager::frame_cryptor(const std::string& participant_identity,
                                                              const std::string& track_sid) const {
  std::lock_guard lock(mutex_);
  auto it = frame_cryptors_.find({participant_identity, track_sid});
  return it == frame_cryptors_.end() ? nullptr : it->second;
}

std::size_t E2eeManager::frame_cryptor_count() const {
  std::lock_guard lock(mutex_);
  return frame_cryptors_.size();
}

std::string E2eeManager::debug() const { return fmt::format("E2eeManager {{ enabled: {}, .. }}", enabled()); }

Result<EncryptedPayload> to_encrypted_payload(engine::EncryptedPacket packet) {
  if (packet.iv.size() != rtc::kIvSize) return fail(fmt::format("an IV of {} bytes, not 12", packet.iv.size()));
  if (packet.key_index > 255) return fail(fmt::format("key index {} does not fit in one byte", packet.key_index));
  EncryptedPayload out;
  out.payload = std::move(packet.data);
  std::copy(packet.iv.begin(), packet.iv.end(), out.iv.begin());
  out.key_index = std::uint8_t(packet.key_index);
  return out;
}

DataTrackEncryptionProvider::DataTrackEncryptionProvider(std::string sender_identity,
                                                         std::shared_ptr<E2eeManager> manager)
    : sender_identity_(std::move(sender_identity)), manager_(std::move(manager)) {}

Result<EncryptedPayload> DataTrackEncryptionProvider::encrypt(std::span<const std::uint8_t> payload) const {
  auto sealed = manager_->encrypt_data(payload, sender_identity_, manager_->key_index().value_or(0));
  if (!sealed) return fail(Failure::context("data track encryption failed", sealed.error()));
  auto accepted = to_encrypted_payload(std::move(*sealed));
  if (!accepted) return fail(Failure::context("data track encryption failed", accepted.error()));
  return accepted;
}

std::string DataTrackEncryptionProvider::debug() const {
  return fmt::format("DataTrackEncryptionProvider {{ manager: {}, sender_identity: \"{}\" }}", manager_->debug(),
                     sender_identity_);
}

DataTrackDecryptionProvider::DataTrackDecryptionProvider(std::shared_ptr<E2eeManager> manager)
    : manager_(std::move(manager)) {}

Result<std::vector<std::uint8_t>> DataTrackDecryptionProvider::decrypt(const EncryptedPayload& payload,
                                                                       std::string_view sender_identity) const {
  auto plain = manager_->handle_encrypted_data(payload.payload, payload.iv, payload.key_index, sender_identity);
  if (!plain) return fail("data track decryption failed");
  return std::move(*plain);
}

std::string DataTrackDecryptionProvider::debug() const {
  return fmt::format("DataTrackDecryptionProvider {{ manager: {} }}", manager_->debug());
}

}  // namespace tl::room
