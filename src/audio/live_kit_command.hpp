#pragma once
// Commands of the LiveKit manager thread.

#include <optional>
#include <string>
#include <variant>

#include "audio/stream_key.hpp"

namespace tl::audio {

struct LiveKitCommand {
  // Connect to the room and publish the microphone for the lease's stream.
  struct StartStream {
    std::string url;
    std::string token;
    StreamLease lease;
  };
  struct EndStream {
    StreamKey key;
  };
  struct SetAudioDevice {
    std::optional<std::string> device;
  };
  struct ResumeAudio {};
  struct SuspendAudio {};
  struct Disconnect {};
  // The manager's own: the connect step of a stream start.
  struct Connect {
    std::string url;
    std::string token;
    StreamLease lease;
  };

  std::variant<StartStream, EndStream, SetAudioDevice, ResumeAudio, SuspendAudio, Disconnect, Connect> value;
};

}  // namespace tl::audio
