#pragma once
// What the room client provides to the engine below it: the end-to-end
// encryption manager the data path uses, the sink for the remote data-track
// manager's two notices, and the sid of a track publication. The room client
// implements these; the engine only calls them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "platform/signal/data_track.hpp"

namespace tl::engine {

struct EncryptedPacket {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> iv;
  std::uint32_t key_index = 0;
};

class E2eeManager {
 public:
  virtual ~E2eeManager() = default;
  // Outgoing data packets are encrypted only while this is set; incoming
  // encrypted ones are opened whenever a data-packet cryptor exists.
  virtual bool data_packet_encryption() const = 0;
  // "DataPacketCryptor is not initialized" without a data-packet cryptor,
  // else "Encryption failed: " + the cryptor's reason.
  virtual Result<EncryptedPacket> encrypt_data(std::span<const std::uint8_t> payload, std::string_view identity,
                                               std::uint32_t key_index) = 0;
  // The protocol's Encryption number; 0 when no encryption was configured.
  virtual std::uint8_t encryption_type() const = 0;
  // The key provider's current key index; none without a key provider.
  virtual std::optional<std::uint32_t> key_index() const = 0;
  // The decrypted bytes, or none (the manager logs why).
  virtual std::optional<std::vector<std::uint8_t>> handle_encrypted_data(std::span<const std::uint8_t> data,
                                                                         std::span<const std::uint8_t> iv,
                                                                         std::uint32_t key_index,
                                                                         std::string_view identity) = 0;
};

// The remote data-track manager's notices, handed to the room's dispatcher,
// which turns them into its own room events.
using RemoteDataTrackNotice = std::variant<signal::RemoteTrackPublished, signal::RemoteTrackUnpublished>;

class RemoteDataTrackNoticeSink {
 public:
  virtual ~RemoteDataTrackNoticeSink() = default;
  virtual void dispatch(RemoteDataTrackNotice notice) = 0;
};

class TrackPublicationRef {
 public:
  virtual ~TrackPublicationRef() = default;
  // A copy of the publication's track sid, read under its lock.
  virtual std::string sid() const = 0;
};

}  // namespace tl::engine
