#include "daemon/event_dispatch.hpp"

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/api/backend_api.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/socket_connection.hpp"
#include "daemon/sound_check_handlers.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> on_open(std::shared_ptr<EngineLink> link, SocketSession session) {
  co_await handle_agent_did_update(link, session);
  core::AgentState now = co_await core::agent_state_snapshot();
  if (!session.matches_state(now)) co_return;
  link->controller->resend_status() = true;
  if (now.av_channel_id) {
    auto queued =
        link->manager->transport->emit_queued("clientEventNeedCheckForStreams", channel_id_payload(*now.av_channel_id));
    if (!queued)
      log::warn(log::target::socket_events, "Could not request streams after reconnect: {}", queued.error().message());
  }
}

void on_error(const EngineLink& link, const SocketEvent& event) {
  if (is_auth_failure(event.payload)) {
    handle_socket_credentials_rejected(*link.manager, event.session.token);
    link.manager->transport->abandon_connection(event.session);
    log::warn(log::target::socket_io, "Socket credentials were rejected; sign in again");
  } else {
    log::warn(log::target::socket_io, "Socket.IO reported a transport error");
  }
}

}  // namespace

asio::awaitable<void> dispatch_socket_event(std::shared_ptr<EngineLink> link, SocketEvent event) {
  const std::string& name = event.name;
  if (name == "open") {
    co_await on_open(link, event.session);
  } else if (name == "close") {
  } else if (name == "error" || name == "connect_error") {
    on_error(*link, event);
  } else if (name == "agentDidUpdate") {
    co_await handle_agent_did_update(link, event.session);
  } else if (name == "agentDidDelete") {
    co_await handle_agent_did_delete(link, std::move(event));
  } else if (name == "handleAgentRefresh") {
    co_await handle_agent_refresh(link, event.session);
  } else if (name == "agentIsAlreadyActive") {
    handle_agent_is_already_active();
  } else if (name == "eventDidStart") {
    SocketPayload payload = event.payload;
    co_await start_event_stream(link, std::move(event));
    handle_payload_event("eventDidStart", payload);
  } else if (name == "eventDidEnd" || name == "eventDidDelete" || name == "eventDidUpdate") {
    if (!(co_await session_matches_live(event.session))) co_return;
    std::string kept = name;
    SocketPayload payload = event.payload;
    bool moved_away = kept == "eventDidUpdate";
    co_await end_event_stream(link, std::move(event), moved_away);
    handle_payload_event(kept, payload);
  } else if (name == "avDidCreate" || name == "avDidUpdate") {
    co_await core::refresh_channel_cache(*link->backend, link->config);
    handle_payload_event(name, event.payload);
  } else if (name == "avChannelSoundCheckShouldStart") {
    co_await start_sound_check_from_notice(link, std::move(event));
  } else if (name == "avChannelSoundCheckShouldStop") {
    co_await stop_sound_check_from_notice(link, std::move(event));
  } else if (name == "avDidDelete") {
    co_await core::refresh_channel_cache(*link->backend, link->config);
    co_await handle_agent_did_update(link, event.session);
    handle_payload_event(name, event.payload);
  } else {
    handle_payload_event(name, event.payload);
  }
}

SocketDispatch make_socket_dispatch(std::shared_ptr<EngineLink> link) {
  return [link](SocketEvent event) { return dispatch_socket_event(link, std::move(event)); };
}

}  // namespace tl::daemon
