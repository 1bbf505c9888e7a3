#include "audio/request_stream_token.hpp"

#include <chrono>

#include "core/api/backend_api.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/async/race.hpp"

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

asio::awaitable<Result<>> request_stream_token(const core::BackendClient& backend, StreamLease given,
                                              const AudioController& controller) {
  // Taken out of the parameter at once: GCC 12 may destroy a coroutine's
  // by-value parameter a second time, which is harmless only once emptied.
  StreamLease lease(std::move(given));
  core::AgentState before = co_await core::agent_state_snapshot();
  if (!StreamScope::matches_state(lease, before)) co_return Result<>{};

  // Each operation is a named value: GCC 12 mishandles temporaries created
  // inside a co_await expression.
  auto withdrawn = lease.cancellation().cancelled();
  auto fetch = core::fetch_stream_token(backend, lease.session_token(), lease.av_channel_id());
  auto first = async::race(std::move(withdrawn), std::move(fetch));
  auto bounded = async::with_timeout(kStreamTokenLimit, std::move(first));
  auto outcome = co_await std::move(bounded);
  // The lease is looked at first: once withdrawn, nothing else matters.
  if (lease.is_cancelled()) co_return Result<>{};
  if (!outcome) co_return fail(Failure("Stream token request timed out").with_kind(FailureKind::timed_out));
  if (outcome->index() == 0) co_return Result<>{};
  auto token = std::move(std::get<1>(*outcome));
  if (!token) co_return std::unexpected(token.error());

  core::AgentState now = co_await core::agent_state_snapshot();
  if (!StreamScope::matches_state(lease, now)) co_return Result<>{};
  co_return hand_over(controller, std::move(*token), std::move(lease));
}

}  // namespace tl::audio
