#include "daemon/command_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/un.h>

#include <system_error>

#include "core/config/config_manager.hpp"
#include "daemon/command_record.hpp"
#include "daemon/ipc_frame.hpp"
#include "daemon/ipc_listener.hpp"
#include "platform/async/race.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

namespace {

Failure refusal(const std::optional<std::string>& error) {
  if (error == kAudioWorkerUnavailable)
    return Failure(
        "Microphone preference saved, but the audio worker is unavailable; restart the agent and check status");
  if (error == kDeviceSaveFailed)
    return Failure(
        "Agent could not save the microphone preference; check config permissions and free disk space, then retry");
  return Failure("Agent rejected or timed out applying the device update; check status and logs before retrying");
}

Failure socket_unavailable(std::error_code ec) {
  return Failure::context(
             "Agent command socket is unavailable; run tessaraloom-agent run or start the installed service", ec)
      .with_kind(FailureKind::unavailable);
}

asio::awaitable<Result<AgentNotice>> exchange(std::optional<std::string> device, std::filesystem::path socket_path,
                                              async::Clock::duration read_limit) {
  auto executor = co_await asio::this_coro::executor;
  IpcStream stream(executor);
  // A name the socket address cannot hold would be cut to another name.
  if (socket_path.native().size() >= sizeof(sockaddr_un::sun_path))
    co_return fail(socket_unavailable(std::make_error_code(std::errc::filename_too_long)));
  const asio::local::stream_protocol::endpoint endpoint(socket_path.native());
  auto [ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  // A daemon binds its socket before it serves and removes it when it stops;
  // a file left by one that was killed refuses connections.
  if (ec == boost::system::errc::no_such_file_or_directory || ec == boost::system::errc::connection_refused)
    co_return AgentNotice::no_agent_running;
  if (ec) co_return fail(socket_unavailable(ec));
  const std::string request = encode_command_request(device);
  auto written = co_await write_ipc_frame(stream, request);
  if (!written) co_return std::unexpected(std::move(written.error()));
  const IpcFrameLimits read_limits{kMaxIpcPayload, read_limit};
  auto answer = co_await read_ipc_response(stream, read_limits);
  if (!answer) co_return fail(std::move(answer.error()));
  auto response = parse_command_response(*answer);
  if (!response)
    co_return fail(Failure::context("No acknowledgment from agent; restart it after upgrading, then retry",
                                    std::move(response.error()))
                       .with_kind(FailureKind::protocol));
  if (response->accepted) co_return AgentNotice::accepted;
  co_return fail(refusal(response->error).with_kind(FailureKind::protocol));
}

}  // namespace

std::filesystem::path command_socket_path() { return core::agent_dir() / kCommandSocketName; }

asio::awaitable<Result<AgentNotice>> notify_running_agent(std::optional<std::string> device,
                                                          std::filesystem::path socket_path,
                                                          CommandClientLimits limits) {
  auto op = exchange(std::move(device), std::move(socket_path), limits.read);
  auto outcome = co_await async::with_timeout(limits.overall, std::move(op));
  if (!outcome)
    co_return fail(
        Failure("Agent command timed out; inspect status before retrying").with_kind(FailureKind::timed_out));
  co_return std::move(*outcome);
}

}  // namespace tl::daemon
