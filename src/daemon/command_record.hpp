#pragma once
// The two records of the command socket: the request a client sends (one
// command, SetAudioDevice, naming a device or null for the system default)
// and the daemon's answer {"accepted", "error"}. Both travel as compact JSON,
// one per connection.

#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace tl::daemon {

// The device a SetAudioDevice request names; none is the system default.
struct SetAudioDeviceRequest {
  std::optional<std::string> device;
  bool operator==(const SetAudioDeviceRequest&) const = default;
};

struct CommandResponse {
  bool accepted = false;
  std::optional<std::string> error;
  bool operator==(const CommandResponse&) const = default;
};

// The error texts a refusing daemon answers with; the client maps the first
// two to its own advice.
inline constexpr std::string_view kDeviceSaveFailed = "device_save_failed";
inline constexpr std::string_view kAudioWorkerUnavailable = "audio_worker_unavailable";
inline constexpr std::string_view kDeviceUpdateTimedOut = "Device update timed out; inspect status before retrying";
inline constexpr std::string_view kUnsupportedAgentCommand = "Unsupported agent command; restart the updated agent";

std::string encode_command_request(const std::optional<std::string>& device);
// Only an object whose one key is "SetAudioDevice" with a string or null is a
// request; the failure text is the JSON reader's. Whether the name can be a
// device is the server's to answer.
Result<SetAudioDeviceRequest> parse_command_request(std::string_view payload);

std::string encode_command_response(const CommandResponse& response);
// The object form or the array form [accepted, error].
Result<CommandResponse> parse_command_response(std::string_view payload);

}  // namespace tl::daemon
