#include "commands/status/status_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/records/record_reader.hpp"
#include "daemon/ipc_frame.hpp"
#include "platform/async/race.hpp"

namespace tl::commands {

namespace asio = boost::asio;

namespace {

struct SocketIoStatusAnswer {
  bool connected = false;
  std::optional<std::uint64_t> last_connected_at_unix;
  bool auth_error = false;

  static std::expected<SocketIoStatusAnswer, core::JsonError> read_node(const core::JsonNode& n) {
    SocketIoStatusAnswer r;
    const core::FieldSpec fields[] = {
        {"connected", false, false, core::bind(r.connected)},
        {"last_connected_at_unix", true, false, core::bind(r.last_connected_at_unix)},
        {"auth_error", false, false, core::bind(r.auth_error)},
    };
    if (auto e = core::read_record(n, "struct SocketIoStatus", "struct SocketIoStatus with 3 elements", fields))
      return std::unexpected(*e);
    return r;
  }
};

struct LiveKitStatusAnswer {
  bool connected = false;
  bool streaming_audio = false;
  bool audio_suspended = false;
  std::optional<std::uint64_t> last_connected_at_unix;
  std::optional<std::string> room_name;
  std::optional<std::string> participant_identity;
  std::optional<std::string> participant_name;

  static std::expected<LiveKitStatusAnswer, core::JsonError> read_node(const core::JsonNode& n) {
    LiveKitStatusAnswer r;
    const core::FieldSpec fields[] = {
        {"connected", false, false, core::bind(r.connected)},
        {"streaming_audio", false, false, core::bind(r.streaming_audio)},
        {"audio_suspended", false, false, core::bind(r.audio_suspended)},
        {"last_connected_at_unix", true, false, core::bind(r.last_connected_at_unix)},
        {"room_name", true, false, core::bind(r.room_name)},
        {"participant_identity", true, false, core::bind(r.participant_identity)},
        {"participant_name", true, false, core::bind(r.participant_name)},
    };
    if (auto e = core::read_record(n, "struct LiveKitStatus", "struct LiveKitStatus with 7 elements", fields))
      return std::unexpected(*e);
    return r;
  }
};

struct AgentStatusAnswer {
  SocketIoStatusAnswer socket_io;
  LiveKitStatusAnswer livekit;

  static std::expected<AgentStatusAnswer, core::JsonError> read_node(const core::JsonNode& n) {
    AgentStatusAnswer r;
    const core::FieldSpec fields[] = {
        {"socket_io", false, false, core::bind_record(r.socket_io)},
        {"livekit", false, false, core::bind_record(r.livekit)},
    };
    if (auto e =
            core::read_record(n, "struct AgentStatusResponse", "struct AgentStatusResponse with 2 elements", fields))
      return std::unexpected(*e);
    return r;
  }
};

asio::awaitable<StatusProbe> connect_and_read(std::filesystem::path socket_path) {
  auto executor = co_await asio::this_coro::executor;
  daemon::IpcStream stream(executor);
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(socket_path.string());
  } catch (const boost::system::system_error&) {
    // A path too long for a socket address names no socket we could reach.
    co_return StatusProbe{DaemonState::unavailable, std::nullopt};
  }
  auto [ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return StatusProbe{DaemonState::unavailable, std::nullopt};
  // The outer deadline bounds the read; the frame reader needs none of its own.
  daemon::IpcFrameLimits unbounded{.max_payload = daemon::kMaxIpcPayload, .time = async::Clock::duration::max()};
  auto frame = co_await daemon::read_ipc_response(stream, unbounded);
  if (!frame) co_return StatusProbe{DaemonState::invalid_response, std::nullopt};
  auto live = read_agent_status_response(*frame);
  if (!live) co_return StatusProbe{DaemonState::invalid_response, std::nullopt};
  co_return StatusProbe{DaemonState::responding, *live};
}

}  // namespace

Result<LiveStatus> read_agent_status_response(std::string_view text) {
  auto answer = core::read_from_text<AgentStatusAnswer>(text);
  if (!answer) return std::unexpected(answer.error());
  return LiveStatus{
      .server_connected = answer->socket_io.connected,
      .server_rejected_credentials = answer->socket_io.auth_error,
      .room_connected = answer->livekit.connected,
      .audio_streaming = answer->livekit.streaming_audio,
  };
}

asio::awaitable<StatusProbe> probe_status_socket(std::filesystem::path socket_path, async::Clock::duration limit) {
  auto attempt = connect_and_read(std::move(socket_path));
  auto outcome = co_await async::with_timeout(limit, std::move(attempt));
  if (!outcome) co_return StatusProbe{DaemonState::unresponsive, std::nullopt};
  co_return std::move(*outcome);
}

}  // namespace tl::commands
