#include "audio/request_stream_token.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "audio/lease_signal.hpp"
#include "core/api/backend_api.hpp"
#include "core/state/live_agent_state.hpp"

namespace asio = boost::asio;

namespace tl::audio {
namespace {

constexpr std::chrono::seconds kStreamTokenLimit{10};

}  // namespace

asio::awaitable<Result<>> request_stream_token(StreamLease lease, const AudioController& controller) {
  using namespace asio::experimental::awaitable_operators;
  if (!StreamScope::matches_state(lease, co_await core::agent_state_snapshot())) co_return Result<>{};

  asio::steady_timer deadline(co_await asio::this_coro::executor, kStreamTokenLimit);
  auto winner = co_await (lease.signal()->wait() ||
                          core::fetch_stream_token(lease.session_token(), lease.av_channel_id()) ||
                          deadline.async_wait(asio::use_awaitable));
  // The lease is looked at first: once withdrawn, nothing else matters.
  if (lease.is_cancelled() || winner.index() == 0) co_return Result<>{};
  if (winner.index() == 2) co_return fail("Stream token request timed out");
  auto token = std::move(std::get<1>(winner));
  if (!token) co_return std::unexpected(token.error());

  if (!StreamScope::matches_state(lease, co_await core::agent_state_snapshot())) co_return Result<>{};
  LiveKitCommand start{LiveKitCommand::StartStream{std::move(token->livekit_url), std::move(token->access_token),
                                                   std::move(lease)}};
  if (!controller.send(std::move(start))) co_return fail("Audio controller unavailable");
  co_return Result<>{};
}

}  // namespace tl::audio
