#include "daemon/status_server.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "audio/audio_controller.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/records/json_write.hpp"
#include "daemon/server_cancel.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

namespace {

LinkReport read_link(SocketIoManager* manager) {
  if (!manager) return {};
  const LinkStatus copy = manager->link_snapshot();
  return LinkReport{manager->transport && manager->transport->is_connected(), copy.last_connected_at_unix,
                    copy.auth_error};
}

}  // namespace

std::string encode_agent_status(const LinkReport& link, const audio::LiveKitStatus& livekit) {
  nlohmann::ordered_json socket_io;
  socket_io["connected"] = link.connected;
  socket_io["last_connected_at_unix"] = core::optional_value(link.last_connected_at_unix);
  socket_io["auth_error"] = link.auth_error;
  nlohmann::ordered_json lk;
  lk["connected"] = livekit.connected;
  lk["streaming_audio"] = livekit.streaming_audio;
  lk["audio_suspended"] = livekit.audio_suspended;
  lk["last_connected_at_unix"] = core::optional_value(livekit.last_connected_at_unix);
  lk["room_name"] = core::optional_value(livekit.room_name);
  lk["participant_identity"] = core::optional_value(livekit.participant_identity);
  lk["participant_name"] = core::optional_value(livekit.participant_name);
  nlohmann::ordered_json root;
  root["socket_io"] = std::move(socket_io);
  root["livekit"] = std::move(lk);
  // Names from the room may carry any bytes; they must not stop the report.
  return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<void> run_status_server(std::unique_ptr<IpcListener> listener, std::shared_ptr<SocketIoManager> manager,
                                        std::shared_ptr<audio::AudioController> controller,
                                        IpcFrameLimits write_limits) {
  for (;;) {
    auto stream = co_await listener->accept();
    if (!stream) {
      if (co_await server_cancelled()) co_return;
      log::error(log::target::status_server, "Status socket stopped accepting connections");
      co_return;
    }
    const LinkReport link = read_link(manager.get());
    const audio::LiveKitStatus livekit = controller ? controller->status() : audio::LiveKitStatus{};
    const std::string frame = encode_agent_status(link, livekit);
    // A client that went away or does not read loses its answer, nothing more.
    (void)co_await write_ipc_frame(*stream, frame, write_limits);
  }
}

}  // namespace tl::daemon
