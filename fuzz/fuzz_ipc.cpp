// What a local client can send the agent's sockets: the bytes go through a
// real socket pair into the frame reader (a coroutine unit), and the payload
// through the command and status readers. Besides no crash, leak or UB: a
// frame read is the announced 1 to 65,536 bytes that followed the header,
// and an accepted request encodes to a text that reads back the same.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "commands/status/status_probe.hpp"
#include "daemon/command_record.hpp"
#include "daemon/ipc_frame.hpp"
#include "platform/async/runtime.hpp"

namespace asio = boost::asio;
using namespace tl::daemon;

namespace {

tl::async::SingleThreadRuntime& runtime() {
  static auto rt = std::move(*tl::async::SingleThreadRuntime::build());
  return *rt;
}

asio::awaitable<tl::Result<std::string>> read_from(IpcStream& stream) {
  co_return co_await read_ipc_response(stream, IpcFrameLimits{kMaxIpcPayload, std::chrono::seconds(5)});
}

std::optional<tl::Result<std::string>> read_frame_from(std::string_view bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  // The socket buffer holds more than any input taken here.
  if (::send(fds[0], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  ::shutdown(fds[0], SHUT_WR);
  IpcStream stream(runtime().executor(), asio::local::stream_protocol(), fds[1]);
  auto out = runtime().block_on(read_from(stream));
  ::close(fds[0]);
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 70000) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto frame = read_frame_from(bytes);
  if (frame && *frame) {
    const std::string& payload = **frame;
    const std::uint32_t n = (std::uint32_t(data[0]) << 24) | (std::uint32_t(data[1]) << 16) |
                            (std::uint32_t(data[2]) << 8) | std::uint32_t(data[3]);
    if (payload.empty() || payload.size() > kMaxIpcPayload || payload.size() != n || payload != bytes.substr(4, n))
      std::abort();
  }
  // The readers see the payload as given, framed or not.
  const std::string_view payload = frame && *frame ? std::string_view(**frame) : bytes;
  if (auto request = parse_command_request(payload)) {
    auto again = parse_command_request(encode_command_request(request->device));
    if (!again || *again != *request) std::abort();
  }
  if (auto response = parse_command_response(payload)) {
    auto again = parse_command_response(encode_command_response(*response));
    if (!again || again->accepted != response->accepted || again->error != response->error) std::abort();
  }
  (void)tl::commands::read_agent_status_response(payload);
  return 0;
}
