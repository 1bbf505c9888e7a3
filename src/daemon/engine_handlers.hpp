#pragma once
// The handlers of the Engine's agent, event and channel events. They run
// under the event guard (which cancels them when their session ends), keep
// the agent's controls in step with the backend, and start and end event
// audio through the stream scope and the LiveKit manager.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_controller.hpp"
#include "audio/request_stream_token.hpp"
#include "audio/stream_scope.hpp"
#include "core/config/config_manager.hpp"
#include "core/http/backend_client.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/socket_event.hpp"
#include "daemon/socket_io_manager.hpp"
#include "platform/async/task_group.hpp"

namespace tl::daemon {

// What the handlers reach.
struct EngineLink {
  // The agent's live state; shared with the publish tasks that outlive a handler.
  std::shared_ptr<core::LiveAgentState> live;
  // Which event or sound check owns the microphone; shared with the tasks
  // that outlive a handler.
  std::shared_ptr<audio::StreamScopeCell> streams;
  std::shared_ptr<SocketIoManager> manager;
  std::shared_ptr<audio::AudioController> controller;
  core::ConfigManager config;
  // The route to the backend; shared with the publish tasks that outlive a handler.
  std::shared_ptr<core::BackendClient> backend;
  // The microphone preference handed to StartStream.
  std::function<std::optional<std::string>()> resolve_device;
  // Owns what outlives the handler that started it: the publish tasks and
  // the sound checks' automatic stops.
  std::shared_ptr<async::TaskGroup> publishes;
  // How long a publish waits for its stream token.
  std::chrono::milliseconds stream_token_limit = audio::kStreamTokenLimit;
};

struct StreamEventIds {
  std::string event_id;
  std::string source_channel;
};

// "eventId" (or "id"; both present: equal texts) and "sourceAVChannelId",
// non-empty texts; nothing otherwise.
std::optional<StreamEventIds> parse_stream_event_ids(const nlohmann::json& payload);
// The event id, NUL and startedAt when startedAt is a 24-byte text ending in
// "Z"; otherwise the bare event id.
std::string event_instance_key(const nlohmann::json& payload, const std::string& event_id);
nlohmann::json channel_id_payload(const std::string& channel);

// The first element of a payload that is a non-empty list of JSON values;
// null for any other payload.
const nlohmann::json* first_payload_element(const SocketPayload& payload);
// Whether the session matches a fresh snapshot of `live`.
boost::asio::awaitable<bool> session_matches_live(core::LiveAgentState& live, const SocketSession& session);

// Whom an "agentDidDelete" is about. Its first argument names the agent in
// "id" or "agentId"; an event that names none (no argument, null, an object
// without either) is about the agent whose connection it came on.
// Unreadable: raw bytes, a legacy text, a first argument that is no object,
// or a name that is no text.
enum class DeletedAgent { this_one, another, unreadable };
// The members that name the agent, in the order they are read.
inline constexpr std::string_view kDeletedAgentKeys[] = {"id", "agentId"};
DeletedAgent deleted_agent(const SocketPayload& payload, const std::string& own_id);

boost::asio::awaitable<void> handle_agent_did_update(std::shared_ptr<EngineLink> link, SocketSession session);
boost::asio::awaitable<void> handle_agent_refresh(std::shared_ptr<EngineLink> link, SocketSession session);
// Signs out when the deleted agent is this one (or the event names none);
// changes nothing when the payload cannot be read.
boost::asio::awaitable<void> handle_agent_did_delete(std::shared_ptr<EngineLink> link, SocketEvent event);
void handle_agent_is_already_active();
boost::asio::awaitable<void> start_event_stream(std::shared_ptr<EngineLink> link, SocketEvent event);
boost::asio::awaitable<void> end_event_stream(std::shared_ptr<EngineLink> link, SocketEvent event, bool moved_away);
void handle_payload_event(const std::string& name, const SocketPayload& payload);

}  // namespace tl::daemon
