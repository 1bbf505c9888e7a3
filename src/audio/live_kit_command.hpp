#pragma once
// Commands of the LiveKit manager thread. Senders learn nothing about the
// outcome; the status record and the platform hooks are the only feedback.

#include <optional>
#include <string>
#include <variant>

#include "audio/stream_key.hpp"

namespace tl::audio {

struct LiveKitCommand {
  // End the stream when the lease still matches the live state. The lease is
  // only tested, never compared with the connected room's key.
  struct EndStream {
    StreamLease lease;
  };
  // Close the room unless its key is still the live state's.
  struct RecheckRoom {};
  // The manager's own: the connect step of a stream start.
  struct Connect {
    std::string url;
    std::string token;
    std::optional<std::string> device;
  };
  // None selects the system default input device.
  struct SetAudioDevice {
    std::optional<std::string> device;
  };
  struct ResumeAudio {};
  struct SuspendAudio {};
  // Take the microphone down for the rest of this room.
  struct StopAudio {};
  struct Disconnect {};
  // Connect to the room and publish the microphone for the lease's stream.
  struct StartStream {
    StreamLease lease;
    std::string url;
    std::string token;
    std::optional<std::string> device;
  };

  std::variant<EndStream, RecheckRoom, Connect, SetAudioDevice, ResumeAudio, SuspendAudio, StopAudio, Disconnect,
               StartStream>
      value;
};

}  // namespace tl::audio
