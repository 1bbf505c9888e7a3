#include "daemon/engine_events.hpp"

#include <array>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/api/backend_api.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/engine_handlers.hpp"
#include "daemon/socket_connection.hpp"
#include "daemon/sound_check_handlers.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

namespace {

using Link = std::shared_ptr<EngineLink>;

asio::awaitable<void> on_open(Link link, SocketEvent event) {
  co_await handle_agent_did_update(link, event.session);
  core::AgentState now = co_await link->live->snapshot();
  if (!event.session.matches_state(now)) co_return;
  link->controller->resend_status() = true;
  if (now.av_channel_id) {
    auto queued =
        link->manager->transport->emit_queued("clientEventNeedCheckForStreams", channel_id_payload(*now.av_channel_id));
    if (!queued)
      log::warn(log::target::socket_events, "Could not request streams after reconnect: {}", queued.error().message());
  }
}

asio::awaitable<void> on_close(Link, SocketEvent) { co_return; }

asio::awaitable<void> on_error(Link link, SocketEvent event) {
  if (is_auth_failure(event.payload)) {
    handle_socket_credentials_rejected(*link->manager, event.session.token);
    link->manager->transport->abandon_connection(event.session);
    log::warn(log::target::socket_io, "Socket credentials were rejected; sign in again");
  } else {
    log::warn(log::target::socket_io, "Socket.IO reported a transport error");
  }
  co_return;
}

asio::awaitable<void> on_agent_did_update(Link link, SocketEvent event) {
  co_await handle_agent_did_update(link, event.session);
}

asio::awaitable<void> on_agent_did_delete(Link link, SocketEvent event) {
  co_await handle_agent_did_delete(link, std::move(event));
}

asio::awaitable<void> on_agent_refresh(Link link, SocketEvent event) {
  co_await handle_agent_refresh(link, event.session);
}

asio::awaitable<void> on_agent_already_active(Link, SocketEvent) {
  handle_agent_is_already_active();
  co_return;
}

asio::awaitable<void> on_event_did_start(Link link, SocketEvent event) {
  SocketPayload payload = event.payload;
  co_await start_event_stream(link, std::move(event));
  handle_payload_event("eventDidStart", payload);
}

// "eventDidUpdate" means the event moved to another channel: its stream ends
// here only when it left this agent's channel.
asio::awaitable<void> end_event(Link link, SocketEvent event, bool moved_away) {
  if (!(co_await session_matches_live(*link->live, event.session))) co_return;
  std::string name = event.name;
  SocketPayload payload = event.payload;
  co_await end_event_stream(link, std::move(event), moved_away);
  handle_payload_event(name, payload);
}

asio::awaitable<void> on_event_did_end(Link link, SocketEvent event) {
  co_await end_event(link, std::move(event), false);
}

asio::awaitable<void> on_event_did_update(Link link, SocketEvent event) {
  co_await end_event(link, std::move(event), true);
}

asio::awaitable<void> on_logged_only(Link, SocketEvent event) {
  handle_payload_event(event.name, event.payload);
  co_return;
}

asio::awaitable<void> on_channel_changed(Link link, SocketEvent event) {
  co_await core::refresh_channel_cache(*link->backend, *link->live, link->config);
  handle_payload_event(event.name, event.payload);
}

asio::awaitable<void> on_channel_deleted(Link link, SocketEvent event) {
  co_await core::refresh_channel_cache(*link->backend, *link->live, link->config);
  co_await handle_agent_did_update(link, event.session);
  handle_payload_event(event.name, event.payload);
}

asio::awaitable<void> on_sound_check_start(Link link, SocketEvent event) {
  co_await start_sound_check_from_notice(link, std::move(event));
}

asio::awaitable<void> on_sound_check_stop(Link link, SocketEvent event) {
  co_await stop_sound_check_from_notice(link, std::move(event));
}

constexpr bool kOrdered = true;
constexpr bool kConcurrent = false;

// parse_stream_event_ids and event_instance_key.
constexpr std::string_view kStreamEventReads[] = {"eventId", "id", "sourceAVChannelId", "startedAt"};
// SoundCheckStartNotice and SoundCheckStopNotice, in field order.
constexpr std::string_view kSoundCheckStartReads[] = {"avChannelId", "soundCheckId", "endsAt"};
constexpr std::string_view kSoundCheckStopReads[] = {"avChannelId", "soundCheckId"};

const std::array<EngineEventRow, 19> kEngineEvents{{
    {"open", kConcurrent, Backlog::coalesce, on_open},
    {"close", kConcurrent, Backlog::drop_when_full, on_close},
    {"error", kConcurrent, Backlog::keep, on_error},
    {"connect_error", kConcurrent, Backlog::keep, on_error},
    {"agentDidUpdate", kConcurrent, Backlog::coalesce, on_agent_did_update},
    {"agentDidDelete", kConcurrent, Backlog::keep, on_agent_did_delete, kDeletedAgentKeys},
    {"handleAgentRefresh", kConcurrent, Backlog::coalesce, on_agent_refresh},
    {"agentIsAlreadyActive", kConcurrent, Backlog::coalesce, on_agent_already_active},
    {"eventDidStart", kOrdered, Backlog::keep, on_event_did_start, kStreamEventReads},
    {"eventDidEnd", kOrdered, Backlog::keep, on_event_did_end, kStreamEventReads},
    {"eventDidDelete", kOrdered, Backlog::keep, on_event_did_end, kStreamEventReads},
    {"eventDidUpdate", kOrdered, Backlog::keep, on_event_did_update, kStreamEventReads},
    {"eventTranscriptionDidStart", kConcurrent, Backlog::drop_when_full, on_logged_only},
    {"eventTranscriptionDidEnd", kConcurrent, Backlog::drop_when_full, on_logged_only},
    {"avDidCreate", kConcurrent, Backlog::coalesce, on_channel_changed},
    {"avDidUpdate", kConcurrent, Backlog::coalesce, on_channel_changed},
    {"avDidDelete", kConcurrent, Backlog::coalesce, on_channel_deleted},
    {"avChannelSoundCheckShouldStart", kOrdered, Backlog::keep, on_sound_check_start, kSoundCheckStartReads},
    {"avChannelSoundCheckShouldStop", kOrdered, Backlog::keep, on_sound_check_stop, kSoundCheckStopReads},
}};

}  // namespace

std::span<const EngineEventRow> engine_events() { return kEngineEvents; }

const EngineEventRow* find_engine_event(std::string_view name) {
  for (const auto& row : kEngineEvents)
    if (row.name == name) return &row;
  return nullptr;
}

}  // namespace tl::daemon
