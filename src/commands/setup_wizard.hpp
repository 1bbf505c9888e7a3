#pragma once
// `config` (alias `setup`) without an action: sign-in or the saved session,
// the AV channel, the microphone, then a summary. Each step saves as it goes;
// a failing step ends the wizard and keeps what earlier steps saved.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "base/failure.hpp"
#include "core/config/config_manager.hpp"
#include "platform/audio_io/audio_host.hpp"

namespace tl::commands {

// `host` lists the microphones; `command_socket` is where a running agent
// takes the new one.
boost::asio::awaitable<Result<>> run_setup_wizard(core::ConfigManager config, std::shared_ptr<audio_io::AudioHost> host,
                                                  std::filesystem::path command_socket);

}  // namespace tl::commands
