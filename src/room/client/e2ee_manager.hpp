#pragma once
// The room's end-to-end encryption state: the options given at connect, the
// data-packet cryptor, and one frame cryptor per (participant identity, track
// sid) of every encrypted track published or subscribed. The engine's data
// path reaches it through engine::E2eeManager; the room calls the track hooks
// and reads the cryptor state reports, which it turns into E2eeStateChanged.
//
// Threading: every member is safe from any thread. Frame cryptors report on
// GStreamer's streaming threads; those only push into the queue handed out by
// `state_reports`, which the room reads.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/queue.hpp"
#include "platform/rtc/data_packet_cryptor.hpp"
#include "platform/rtc/frame_cryptor.hpp"
#include "platform/rtc/key_provider.hpp"
#include "platform/rtc/rtp_transceiver.hpp"
#include "room/engine/room_services.hpp"

namespace tl::room {

// The protocol's Encryption numbers.
inline constexpr std::uint8_t kEncryptionNone = 0;
inline constexpr std::uint8_t kEncryptionGcm = 1;
inline constexpr std::uint8_t kEncryptionCustom = 2;

struct E2eeOptions {
  std::uint8_t encryption_type = kEncryptionGcm;
  std::shared_ptr<rtc::KeyProvider> key_provider;
};

// A frame cryptor's new state, for E2eeStateChanged; the number is
// rtc::FrameCryptionState's (docs/e2ee-format.md).
struct E2eeStateReport {
  std::string participant_identity;
  int state = 0;
};

// What the track hooks need of a published or subscribed track.
struct CryptorTrack {
  std::string participant_identity;
  std::string track_sid;
  rtc::MediaKind kind = rtc::MediaKind::Audio;
  std::shared_ptr<rtc::RtpTransceiver> transceiver;
  std::uint8_t encryption_type = kEncryptionNone;  // the publication's
};

class E2eeManager final : public engine::E2eeManager {
 public:
  // `options`: the room's `encryption` when given, else its `e2ee`, else
  // none; `data_packets`: `encryption` was the one given. With options the
  // data-packet cryptor is made from their key provider.
  explicit E2eeManager(std::optional<E2eeOptions> options, bool data_packets = false);
  // The room's two settings: `encryption` wins over `e2ee`, and only it
  // turns on data-packet encryption.
  static std::shared_ptr<E2eeManager> for_room(std::optional<E2eeOptions> e2ee, std::optional<E2eeOptions> encryption);
  ~E2eeManager() override;

  bool initialized() const;
  bool enabled() const;
  std::uint8_t encryption_type() const override;
  std::shared_ptr<rtc::KeyProvider> key_provider() const;
  std::optional<std::uint32_t> key_index() const override;
  // Whether outgoing data packets are to be encrypted (`encryption` was
  // given); with `e2ee` alone they go out clear but are still opened.
  bool data_packet_encryption() const override;

  Result<engine::EncryptedPacket> encrypt_data(std::span<const std::uint8_t> payload, std::string_view identity,
                                               std::uint32_t key_index) override;
  std::optional<std::vector<std::uint8_t>> handle_encrypted_data(std::span<const std::uint8_t> data,
                                                                 std::span<const std::uint8_t> iv,
                                                                 std::uint32_t key_index,
                                                                 std::string_view identity) override;

  // The JoinResponse's trailer of server-made frames; ignored without options.
  void set_sif_trailer(std::vector<std::uint8_t> trailer);

  // Track hooks: the room calls them when a local track has been published
  // (before LocalTrackPublished) and a remote one subscribed (before
  // TrackSubscribed). An encrypted audio track gets a frame cryptor.
  void on_local_track_published(const CryptorTrack& track);
  // `packet_trailer_features`: the publication's advertised numbers.
  void on_track_subscribed(const CryptorTrack& track, const std::vector<std::int32_t>& packet_trailer_features);
  // On unpublish and unsubscribe; a missing entry is no error.
  void remove_frame_cryptor(const std::string& participant_identity, const std::string& track_sid);
  // When the room closes: every frame cryptor is disabled, then let go.
  void cleanup();

  // Starts a new queue of cryptor state reports and returns its reading
  // end; reports made while no queue is open are dropped.
  async::Queue<E2eeStateReport>::Receiver state_reports();

  // The frame cryptor of one track, if any.
  std::shared_ptr<rtc::FrameCryptor> frame_cryptor(const std::string& participant_identity,
                                                   const std::string& track_sid) const;
  std::size_t frame_cryptor_count() const;

  // "E2eeManager { enabled: true, .. }"
  std::string debug() const;

 private:
  void attach(const CryptorTrack& track, bool sender);

  // The state reports' destination, shared with every cryptor's observer.
  struct StateSink {
    std::mutex mutex;  // guards sender: the cryptors' observers report on GStreamer's threads
    std::optional<async::Queue<E2eeStateReport>::Sender> sender;
  };

  // Guards what follows, the frame cryptor slots among it: tracks are
  // attached on the session's owner and keys set by callers on any thread
  // while GStreamer's threads run the cryptors.
  mutable std::mutex mutex_;
  std::optional<E2eeOptions> options_;
  bool enabled_ = false;
  bool data_packets_ = false;
  std::shared_ptr<rtc::DataPacketCryptor> data_cryptor_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<rtc::FrameCryptor>> frame_cryptors_;
  std::shared_ptr<StateSink> sink_ = std::make_shared<StateSink>();
};

// What the data-track providers exchange: a payload, its 12-byte IV and a
// one-byte key index.
struct EncryptedPayload {
  std::vector<std::uint8_t> payload;
  std::array<std::uint8_t, rtc::kIvSize> iv{};
  std::uint8_t key_index = 0;
};

// The providers' rule for an encrypted packet: an IV of exactly 12 bytes and a
// key index that fits in one byte.
Result<EncryptedPayload> to_encrypted_payload(engine::EncryptedPacket packet);

class DataTrackEncryptionProvider {
 public:
  DataTrackEncryptionProvider(std::string sender_identity, std::shared_ptr<E2eeManager> manager);
  // With the key provider's current index (0 without options).
  Result<EncryptedPayload> encrypt(std::span<const std::uint8_t> payload) const;
  std::string debug() const;

 private:
  std::string sender_identity_;
  std::shared_ptr<E2eeManager> manager_;
};

class DataTrackDecryptionProvider {
 public:
  explicit DataTrackDecryptionProvider(std::shared_ptr<E2eeManager> manager);
  Result<std::vector<std::uint8_t>> decrypt(const EncryptedPayload& payload, std::string_view sender_identity) const;
  std::string debug() const;

 private:
  std::shared_ptr<E2eeManager> manager_;
};

}  // namespace tl::room
