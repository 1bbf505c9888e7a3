#include "audio/stream_key.hpp"

#include "core/state/live_agent_state.hpp"

namespace tl::audio {

std::optional<StreamKey> StreamKey::from_state(const core::AgentState& state) {
  if (!state.is_session_valid || state.session_token.empty() || !state.av_channel_id || state.av_channel_id->empty())
    return std::nullopt;
  return StreamKey{state.session_token, *state.av_channel_id, state.revision};
}

boost::asio::awaitable<bool> StreamKey::matches_current_state(core::LiveAgentState& live, StreamKey given) {
  // Moved out at once: GCC 12 may destroy a by-value coroutine parameter twice.
  StreamKey key(std::move(given));
  core::AgentState snapshot = co_await live.snapshot();
  auto current = from_state(snapshot);
  co_return current&&* current == key;
}

bool StreamLease::is_cancelled() const { return cancellation_.is_cancelled(); }

}  // namespace tl::audio
