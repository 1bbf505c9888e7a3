#include "daemon/engine_handlers.hpp"

#include <cstdio>

#include "audio/request_stream_token.hpp"
#include "audio/sound_check.hpp"
#include "audio/stream_scope.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "core/api/backend_api.hpp"
#include "core/state/cli_agent_state_store.hpp"
#include "core/state/live_agent_state.hpp"

namespace tl::daemon {

namespace asio = boost::asio;
using audio::LiveKitCommand;

namespace {

std::string debug_form(const std::optional<std::string>& v) {
  return v ? "Some(" + nlohmann::json(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")" : "None";
}

void send(const EngineLink& link, LiveKitCommand command) { (void)link.controller->send(std::move(command)); }

// Commands carrying a lease are built outside the coroutines (GCC 12 may
// destroy an aggregate built inside one twice).
LiveKitCommand end_stream(audio::StreamLease lease) {
  return LiveKitCommand{LiveKitCommand::EndStream{std::move(lease)}};
}

void request_streams(const EngineLink& link, const std::string& channel, std::string_view failure_text) {
  auto queued = link.manager->transport->emit_queued("clientEventNeedCheckForStreams", channel_id_payload(channel));
  if (!queued) log::warn(log::target::socket_events, "{}{}", failure_text, queued.error().message());
}

asio::awaitable<void> publish_event_audio(std::shared_ptr<core::BackendClient> backend,
                                          std::shared_ptr<core::LiveAgentState> live,
                                          std::shared_ptr<audio::StreamScopeCell> streams, audio::StreamLease lease,
                                          std::optional<std::string> device, audio::LiveKitCommandSender commands,
                                          std::chrono::milliseconds limit) {
  audio::StreamLease kept = lease.clone();
  auto r = co_await audio::request_stream_token(*backend, *live, std::move(lease), std::move(device),
                                                std::move(commands), limit);
  if (r) co_return;
  {
    auto scope = streams->lock();
    scope->finish_pending(kept);
  }
  log::warn(log::target::stream_events, "Could not publish event audio: {}", r.error().message());
}

}  // namespace

std::optional<StreamEventIds> parse_stream_event_ids(const nlohmann::json& p) {
  if (!p.is_object()) return std::nullopt;
  auto event_id = p.find("eventId");
  auto id = p.find("id");
  const nlohmann::json* chosen = event_id != p.end() ? &*event_id : (id != p.end() ? &*id : nullptr);
  if (chosen == nullptr || !chosen->is_string() || chosen->get_ref<const std::string&>().empty()) return std::nullopt;
  if (id != p.end() && (!id->is_string() || *id != *chosen)) return std::nullopt;
  auto source = p.find("sourceAVChannelId");
  if (source == p.end() || !source->is_string() || source->get_ref<const std::string&>().empty()) return std::nullopt;
  return StreamEventIds{chosen->get<std::string>(), source->get<std::string>()};
}

std::string event_instance_key(const nlohmann::json& p, const std::string& event_id) {
  if (p.is_object()) {
    auto started = p.find("startedAt");
    if (started != p.end() && started->is_string()) {
      const auto& text = started->get_ref<const std::string&>();
      if (text.size() == 24 && text.back() == 'Z') return event_id + std::string(1, '\0') + text;
    }
  }
  return event_id;
}

nlohmann::json channel_id_payload(const std::string& channel) { return nlohmann::json{{"avChannelId", channel}}; }

const nlohmann::json* first_payload_element(const SocketPayload& payload) {
  const auto* list = std::get_if<nlohmann::json>(&payload);
  if (list == nullptr || !list->is_array() || list->empty()) return nullptr;
  return &list->front();
}

asio::awaitable<bool> session_matches_live(core::LiveAgentState& live, const SocketSession& session) {
  core::AgentState now = co_await live.snapshot();
  co_return session.matches_state(now);
}

asio::awaitable<void> handle_agent_did_update(std::shared_ptr<EngineLink> link, SocketSession session) {
  log::info(log::target::socket_events, "🔌 Socket.IO event: agentDidUpdate");
  core::AgentState old = co_await link->live->snapshot();
  if (!session.matches_state(old)) co_return;
  auto refreshed = co_await core::refresh_agent_details(*link->backend, *link->live, link->config);
  if (!refreshed) {
    if (!(co_await session_matches_live(*link->live, session))) co_return;
    log::warn(log::target::socket_events, "Audio suspended: failed to refresh agent controls: {}",
              refreshed.error().message());
    send(*link, LiveKitCommand{LiveKitCommand::SuspendAudio{}});
    co_return;
  }
  core::AgentState now = co_await link->live->snapshot();
  if (!session.matches_state(now)) co_return;
  bool channel_changed = old.av_channel_id != now.av_channel_id;
  if (channel_changed) {
    log::info(log::target::socket_events, "AV channel has changed from {} to {}", debug_form(old.av_channel_id),
              debug_form(now.av_channel_id));
    send(*link, LiveKitCommand{LiveKitCommand::Disconnect{}});
    if (now.av_channel_id) request_streams(*link, *now.av_channel_id, "Could not request channel streams: ");
  }
  send(*link, LiveKitCommand{LiveKitCommand::ResumeAudio{}});
  if (!audio::streaming_allowed(old) && audio::streaming_allowed(now) && !link->controller->status().connected &&
      !channel_changed && now.av_channel_id)
    request_streams(*link, *now.av_channel_id, "Could not request resumed streams: ");
}

asio::awaitable<void> handle_agent_refresh(std::shared_ptr<EngineLink> link, SocketSession session) {
  log::info(log::target::socket_events, "🔌 Socket.IO event: handleAgentRefresh");
  core::AgentState old = co_await link->live->snapshot();
  if (!session.matches_state(old)) co_return;
  auto refreshed = co_await core::refresh_agent_details(*link->backend, *link->live, link->config);
  if (!refreshed) {
    log::warn(log::target::socket_events, "Failed to refresh agent details after handleAgentRefresh: {}",
              refreshed.error().message());
    co_return;
  }
  core::AgentState now = co_await link->live->snapshot();
  if (!session.matches_state(now)) co_return;
  if (old.av_channel_id != now.av_channel_id)
    log::info(log::target::socket_events, "AV channel has changed from {} to {} during agent refresh",
              debug_form(old.av_channel_id), debug_form(now.av_channel_id));
  log::info(log::target::socket_events, "Successfully refreshed agent details");
}

DeletedAgent deleted_agent(const SocketPayload& payload, const std::string& own_id) {
  if (std::holds_alternative<std::monostate>(payload)) return DeletedAgent::this_one;
  const auto* list = std::get_if<nlohmann::json>(&payload);
  // Raw bytes (a binary event, whose JSON part is never spliced) or a legacy
  // text: nothing in it can be read as an agent.
  if (list == nullptr || !list->is_array()) return DeletedAgent::unreadable;
  if (list->empty() || list->front().is_null()) return DeletedAgent::this_one;
  const nlohmann::json& first = list->front();
  if (!first.is_object()) return DeletedAgent::unreadable;
  for (std::string_view key : kDeletedAgentKeys) {
    auto named = first.find(key);
    if (named == first.end()) continue;
    if (!named->is_string()) return DeletedAgent::unreadable;
    if (*named != own_id) return DeletedAgent::another;
  }
  return DeletedAgent::this_one;
}

asio::awaitable<void> handle_agent_did_delete(std::shared_ptr<EngineLink> link, SocketEvent event) {
  const SocketSession& session = event.session;
  core::AgentState live = co_await link->live->snapshot();
  // Signing out cannot be undone from here: only a deletion that is, or may
  // only be, about this agent signs it out.
  switch (deleted_agent(event.payload, live.agent_details.id)) {
    case DeletedAgent::this_one: break;
    case DeletedAgent::another:
      log::info(log::target::socket_events, "Ignored agentDidDelete for another agent");
      co_return;
    case DeletedAgent::unreadable:
      log::info(log::target::socket_events, "Ignored agentDidDelete whose payload names no agent that can be read");
      co_return;
  }
  handle_socket_credentials_rejected(*link->manager, session.token);
  // Signed out only while both the live and the saved session still hold
  // this connection's token, checked under the locks that writers take: a
  // sign-in saved meanwhile (a `login` in another process) stays.
  core::CliAgentStateStore store(link->config);
  auto signed_out = co_await link->live->sign_out_if_current(session.token, store);
  if (!signed_out) {
    if (co_await session_matches_live(*link->live, session)) link->controller->request_disconnect();
    log::error(log::target::socket_io, "Could not save logout after agent deletion: {}", signed_out.error().message());
  } else if (*signed_out) {
    link->manager->transport->abandon_connection(session);
    link->controller->request_disconnect();
  } else {
    log::info(log::target::socket_io,
              "Agent deletion changed no saved session: this connection's sign-in is no longer the current one");
  }
  link->manager->transport->abandon_connection(session);
}

void handle_agent_is_already_active() {
  log::warn(log::target::socket_events,
            "🔌 Socket.IO event: agentIsAlreadyActive - Another instance of this agent is already active");
  std::fputs("WARNING: Another instance of this agent is already active!\n", stderr);
  std::fflush(stderr);
}

asio::awaitable<void> start_event_stream(std::shared_ptr<EngineLink> link, SocketEvent event) {
  const nlohmann::json* first = first_payload_element(event.payload);
  if (first == nullptr) co_return;
  std::optional<std::string> device = link->resolve_device ? link->resolve_device() : std::nullopt;
  if (!(co_await session_matches_live(*link->live, event.session))) co_return;
  bool connected = link->controller->status().connected;
  auto ids = parse_stream_event_ids(*first);
  if (!ids) co_return;
  core::AgentState state = co_await link->live->snapshot();
  auto key = audio::StreamKey::from_state(state);
  if (!key || key->av_channel_id != ids->source_channel) co_return;
  std::string occurrence = event_instance_key(*first, ids->event_id);
  std::optional<audio::StreamLease> lease;
  {
    auto scope = link->streams->lock();
    lease = scope->on_event_start(*key, occurrence, connected, link->streams->sound_check());
  }
  if (!lease) co_return;
  std::string name = "publish event audio";
  auto task = publish_event_audio(link->backend, link->live, link->streams, std::move(*lease), std::move(device),
                                  link->controller->sender(), link->stream_token_limit);
  link->publishes->spawn(std::move(name), std::move(task));
}

asio::awaitable<void> end_event_stream(std::shared_ptr<EngineLink> link, SocketEvent event, bool moved_away) {
  const nlohmann::json* first = first_payload_element(event.payload);
  if (first == nullptr) co_return;
  auto ids = parse_stream_event_ids(*first);
  if (!ids) co_return;
  core::AgentState state = co_await link->live->snapshot();
  auto key = audio::StreamKey::from_state(state);
  if (!key) co_return;
  bool same_channel = ids->source_channel == key->av_channel_id;
  if (moved_away == same_channel) co_return;
  std::string occurrence = event_instance_key(*first, ids->event_id);
  std::optional<audio::StreamLease> lease;
  {
    auto scope = link->streams->lock();
    lease = scope->on_event_end(*key, occurrence, link->streams->sound_check());
  }
  if (lease && !link->controller->send(end_stream(std::move(*lease))))
    log::warn(log::target::socket_events, "Could not end event audio: {}", "Audio controller unavailable");
}

void handle_payload_event(const std::string& name, const SocketPayload& payload) {
  bool present = !std::holds_alternative<std::monostate>(payload);
  log::info(log::target::socket_events, "handle_payload_event called: event='{}', payload_present={}", name, present);
  if (const auto* bytes = std::get_if<socketio::Bytes>(&payload))
    log::info(log::target::socket_events, "Event {}: binary data ({} bytes)", name, bytes->size());
  else if (const auto* list = std::get_if<nlohmann::json>(&payload))
    log::debug(log::target::socket_events, "Event {}: {} JSON values", name, list->size());
  else if (std::holds_alternative<LegacyText>(payload))
    log::debug(log::target::socket_events, "Event {}: legacy payload", name);
  else
    log::info(log::target::socket_events, "Event {}: No payload", name);
}

}  // namespace tl::daemon
