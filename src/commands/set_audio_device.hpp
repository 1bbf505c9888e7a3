#pragma once
// The microphone change of the command line (`set-audio-device` and the setup
// wizard): tell the backend, save the preference, then ask a running daemon
// to switch. Only one such change runs at a time in the process.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_manager.hpp"
#include "base/failure.hpp"
#include "core/http/backend_client.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/command_client.hpp"

namespace tl::commands {

// A device named on the command line must be one the listing offers
// (`audio-devices`): a name no input device has would be saved, sent to the
// backend and handed to a running agent that cannot open it, which loses the
// room's audio. Fails with a line that points at the listing.
Result<> require_listed_device(const std::vector<audio::AudioDeviceEntry>& devices, std::string_view name);

// `device` none is the system default. A backend or session failure ends the
// change before anything is saved; after that the local save and the daemon
// notice are both attempted and their failures reported together. With no
// agent running there is no capture to switch: the backend and the saved
// preference are the whole change.
boost::asio::awaitable<Result<>> send_set_audio_device(
    const core::BackendClient& backend, core::LiveAgentState& live, audio::AudioManager& audio,
    std::optional<std::string> device, std::filesystem::path command_socket = daemon::command_socket_path(),
    daemon::CommandClientLimits limits = {});

}  // namespace tl::commands
