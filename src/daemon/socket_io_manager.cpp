#include "daemon/socket_io_manager.hpp"

#include "base/log.hpp"

namespace tl::daemon {

namespace {
constexpr std::string_view kTarget = "tessaraloom_cli_agent::managers::socket_io";
}

bool send_livekit_disconnect(const audio::LiveKitCommandSender& commands) {
  return commands.push(audio::LiveKitCommand{audio::LiveKitCommand::Disconnect{}}).has_value();
}

void handle_socket_credentials_rejected(SocketIoManager& manager, const std::string& token) {
  std::lock_guard lock(manager.link_mutex);
  manager.link_status.auth_error = true;
  manager.link_status.rejected_token = token;
  if (!send_livekit_disconnect(manager.livekit_commands))
    log::error(kTarget, "Could not stop audio after socket credentials were rejected");
}

}  // namespace tl::daemon
