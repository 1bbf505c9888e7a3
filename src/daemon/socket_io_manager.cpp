#include "daemon/socket_io_manager.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace tl::daemon {

bool send_livekit_disconnect(const audio::LiveKitCommandSender& commands) {
  return commands.push(audio::LiveKitCommand{audio::LiveKitCommand::Disconnect{}}).has_value();
}

void handle_socket_credentials_rejected(SocketIoManager& manager, const std::string& token) {
  std::lock_guard lock(manager.link_mutex);
  manager.link_status.auth_error = true;
  manager.link_status.rejected_token = token;
  if (!send_livekit_disconnect(manager.livekit_commands))
    log::error(log::target::socket_io, "Could not stop audio after socket credentials were rejected");
}

}  // namespace tl::daemon
