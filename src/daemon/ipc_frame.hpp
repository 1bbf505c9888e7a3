#pragma once
// The one frame the agent's local sockets carry in each direction: a 4-byte
// big-endian payload length, then the payload (one compact JSON record).
// Both servers and both clients use these two calls; the limits are the
// caller's, so a test can shrink them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "platform/async/clock.hpp"

namespace tl::daemon {

using IpcStream = boost::asio::local::stream_protocol::socket;

inline constexpr std::size_t kMaxIpcPayload = 65536;
inline constexpr std::chrono::seconds kIpcWriteLimit{2};

struct IpcFrameLimits {
  std::size_t max_payload = kMaxIpcPayload;
  async::Clock::duration time = kIpcWriteLimit;
};

// Refuses an empty or oversized payload before writing anything. On failure
// the stream is left as it is; the caller drops it.
boost::asio::awaitable<Result<>> write_ipc_frame(IpcStream& stream, std::string_view payload,
                                                 IpcFrameLimits limits = {});

// Reads one frame within `limits.time` (Clock::duration::max(): no limit).
boost::asio::awaitable<Result<std::string>> read_ipc_response(IpcStream& stream, IpcFrameLimits limits);

}  // namespace tl::daemon
