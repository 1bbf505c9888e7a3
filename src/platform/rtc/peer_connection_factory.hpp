#pragma once
// The process-wide entry to the WebRTC layer: holds a use of GStreamer,
// runs one main-context thread for the layer's timers, and makes peer
// connections, audio sources and local audio tracks.

#include <memory>
#include <string>

#include "base/failure.hpp"
#include "platform/rtc/audio_source.hpp"
#include "platform/rtc/local_audio_track.hpp"
#include "platform/rtc/peer_connection.hpp"
#include "platform/rtc/types.hpp"

namespace tl::rtc {

struct FactoryOptions {
  // Accepted for compatibility with the WebRTC library's options; webrtcbin
  // has no field trials, so the string has no effect.
  std::string field_trials;
};

class PeerConnectionFactory {
 public:
  struct Impl;
  // Fails when GStreamer or one of the needed plugins is missing.
  static Result<std::shared_ptr<PeerConnectionFactory>> create(const FactoryOptions& options = {});
  explicit PeerConnectionFactory(std::unique_ptr<Impl> impl);
  ~PeerConnectionFactory();

  Result<std::shared_ptr<PeerConnection>> create_peer_connection(const RtcConfiguration& config);
  std::shared_ptr<LocalAudioTrack> create_audio_track(const std::string& id, std::shared_ptr<AudioSource> source);

  const FactoryOptions& options() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// A random UUID (version 4), for track ids.
std::string create_random_uuid();

}  // namespace tl::rtc
