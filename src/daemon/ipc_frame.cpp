#include "daemon/ipc_frame.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>

#include "platform/async/race.hpp"

namespace tl::daemon {

namespace asio = boost::asio;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

Failure invalid_length() { return Failure("Invalid IPC frame length").with_kind(FailureKind::protocol); }

asio::awaitable<Result<>> write_all(IpcStream& stream, std::array<unsigned char, 4> header, std::string_view payload) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await asio::async_write(stream, buffers, tuple_awaitable);
  if (ec) co_return fail(Failure::context("Could not send IPC frame", ec).with_kind(FailureKind::unavailable));
  co_return Result<>{};
}

asio::awaitable<Result<std::string>> read_frame(IpcStream& stream, std::size_t max_payload) {
  std::array<unsigned char, 4> header{};
  auto [hec, hn] = co_await asio::async_read(stream, asio::buffer(header), tuple_awaitable);
  if (hec) co_return fail(Failure::context("Incomplete IPC response header", hec).with_kind(FailureKind::unavailable));
  std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                         (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
  if (length == 0 || length > max_payload) co_return fail(invalid_length());
  std::string body(length, '\0');
  auto [bec, bn] = co_await asio::async_read(stream, asio::buffer(body), tuple_awaitable);
  if (bec) co_return fail(Failure::context("Incomplete IPC response body", bec).with_kind(FailureKind::unavailable));
  co_return body;
}

}  // namespace

asio::awaitable<Result<>> write_ipc_frame(IpcStream& stream, std::string_view payload, IpcFrameLimits limits) {
  if (payload.empty() || payload.size() > limits.max_payload) co_return fail(invalid_length());
  auto n = static_cast<std::uint32_t>(payload.size());
  std::array<unsigned char, 4> header{static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                      static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  auto op = write_all(stream, header, payload);
  auto outcome = co_await async::with_timeout(limits.time, std::move(op));
  if (!outcome) co_return fail(Failure("IPC write timed out").with_kind(FailureKind::timed_out));
  co_return std::move(*outcome);
}

asio::awaitable<Result<std::string>> read_ipc_response(IpcStream& stream, IpcFrameLimits limits) {
  if (limits.time == async::Clock::duration::max()) {
    auto frame = co_await read_frame(stream, limits.max_payload);
    co_return frame;
  }
  auto op = read_frame(stream, limits.max_payload);
  auto outcome = co_await async::with_timeout(limits.time, std::move(op));
  if (!outcome)
    co_return fail(Failure("IPC response timed out; restart the agent and retry").with_kind(FailureKind::timed_out));
  co_return std::move(*outcome);
}

}  // namespace tl::daemon
