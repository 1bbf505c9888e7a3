#include "audio/stream_key.hpp"

namespace tl::audio {

std::optional<StreamKey> StreamKey::from_state(const core::AgentState& state) {
  if (!state.is_session_valid || state.session_token.empty() || !state.av_channel_id || state.av_channel_id->empty())
    return std::nullopt;
  return StreamKey{state.session_token, *state.av_channel_id, state.revision};
}

bool StreamLease::is_cancelled() const { return cancellation_.is_cancelled(); }

bool StreamScope::matches_state(const StreamLease& lease, const core::AgentState& snapshot) {
  if (lease.is_cancelled()) return false;
  auto key = StreamKey::from_state(snapshot);
  return key && *key == lease.key();
}

}  // namespace tl::audio
