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

// A plain function: GCC 12 destroys aggregate temporaries built inside a
// coroutine twice, which a command holding a lease does not survive.
Result<> hand_over(const AudioController& controller, core::EventTokenResponse token, StreamLease lease) {
  LiveKitCommand start{LiveKitCommand::StartStream{std::move(token.livekit_url), std::move(token.access_token),
                                                   std::move(lease)}};
  // A command that comes back unsent is dropped with its lease.
  if (!controller.send(std::move(start))) return fail("Audio controller unavailable");
  return {};
}

}  // namespace

asio::awaitable<Result<>> request_stream_token(StreamLease given, const AudioController& controller) {
  using namespace asio::experimental::awaitable_operators;
  // Taken out of the parameter at once: GCC 12 may destroy a coroutine's
  // by-value parameter a second time, which is harmless only once emptied.
  StreamLease lease(std::move(given));
  if (!StreamScope::matches_state(lease, co_await core::agent_state_snapshot())) co_return Result<>{};

  asio::steady_timer deadline(co_await asio::this_coro::executor, kStreamTokenLimit);
  // Each operation is a named value: GCC 12 mishandles temporaries created
  // inside a co_await expression.
  auto cancelled = lease.signal()->wait();
  auto fetch = core::fetch_stream_token(lease.session_token(), lease.av_channel_id());
  auto expiry = deadline.async_wait(asio::use_awaitable);
  auto first_two = std::move(cancelled) || std::move(fetch);
  auto all_three = std::move(first_two) || std::move(expiry);
  auto winner = co_await std::move(all_three);
  // The lease is looked at first: once withdrawn, nothing else matters.
  if (lease.is_cancelled() || winner.index() == 0) co_return Result<>{};
  if (winner.index() == 2) co_return fail("Stream token request timed out");
  auto token = std::move(std::get<1>(winner));
  if (!token) co_return std::unexpected(token.error());

  if (!StreamScope::matches_state(lease, co_await core::agent_state_snapshot())) co_return Result<>{};
  co_return hand_over(controller, std::move(*token), std::move(lease));
}

}  // namespace tl::audio
