#include "audio/request_stream_token.hpp"

#include <chrono>

#include "audio/stream_scope.hpp"
#include "core/api/backend_api.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/async/race.hpp"

namespace asio = boost::asio;

namespace tl::audio {
namespace {

// A plain function: GCC 12 destroys aggregate temporaries built inside a
// coroutine twice, which a command holding a lease does not survive.
Result<> hand_over(const LiveKitCommandSender& commands, core::EventTokenResponse token, StreamLease lease,
                   std::optional<std::string> device) {
  LiveKitCommand start{LiveKitCommand::StartStream{std::move(lease), std::move(token.livekit_url),
                                                   std::move(token.access_token), std::move(device)}};
  // A command that comes back unsent is dropped with its lease.
  if (!commands.push(std::move(start))) return fail("Audio controller unavailable");
  return {};
}

}  // namespace

asio::awaitable<Result<>> request_stream_token(const core::BackendClient& backend, core::LiveAgentState& live,
                                               StreamLease given, std::optional<std::string> device_in,
                                               LiveKitCommandSender commands_in, std::chrono::milliseconds limit) {
  // Taken out of the parameters at once: GCC 12 may destroy a coroutine's
  // by-value parameter a second time, which is harmless only once emptied.
  StreamLease lease(std::move(given));
  std::optional<std::string> device(std::move(device_in));
  LiveKitCommandSender commands(std::move(commands_in));
  core::AgentState before = co_await live.snapshot();
  if (!StreamScope::matches_state(lease, before)) co_return Result<>{};

  // Each operation is a named value: GCC 12 mishandles temporaries created
  // inside a co_await expression.
  auto withdrawn = lease.cancellation().cancelled();
  auto fetch = core::fetch_stream_token(backend, lease.session_token(), lease.av_channel_id());
  auto first = async::race(std::move(withdrawn), std::move(fetch));
  auto bounded = async::with_timeout(limit, std::move(first));
  auto outcome = co_await std::move(bounded);
  // The lease is looked at first: once withdrawn, nothing else matters.
  if (lease.is_cancelled()) co_return Result<>{};
  if (!outcome) co_return fail(Failure("Stream token request timed out").with_kind(FailureKind::timed_out));
  if (outcome->index() == 0) co_return Result<>{};
  auto token = std::move(std::get<1>(*outcome));
  if (!token) co_return std::unexpected(token.error());

  core::AgentState now = co_await live.snapshot();
  if (!StreamScope::matches_state(lease, now)) co_return Result<>{};
  co_return hand_over(commands, std::move(*token), std::move(lease), std::move(device));
}

}  // namespace tl::audio
