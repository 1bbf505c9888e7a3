#pragma once
// The identity of the agent state a stream belongs to, and the claims on the
// microphone made for it. A claim (lease) stays good while its token is not
// cancelled and its key is still the one derived from the live state; every
// hop between an Engine event and the audio re-checks it and drops stale work.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/state/agent_state.hpp"
#include "core/state/live_agent_state.hpp"
#include "platform/async/cancel_token.hpp"

namespace tl::audio {

struct StreamKey {
  std::string session_token;
  std::string av_channel_id;
  std::uint64_t revision = 0;

  // None unless the state is signed in and has a non-empty channel.
  static std::optional<StreamKey> from_state(const core::AgentState& state);
  // Whether the key derived from a fresh snapshot of `live` is this one.
  static boost::asio::awaitable<bool> matches_current_state(core::LiveAgentState& live, StreamKey key);

  bool operator==(const StreamKey&) const = default;
};

// A claim on the microphone for one event or sound check. Move-only, so that
// each holder is explicit; clone() makes another holder sharing the same
// cancellation (the scope, the manager's release step and the connected room
// each keep one).
class StreamLease {
 public:
  StreamLease(StreamKey key, async::CancelToken cancellation)
      : key_(std::move(key)), cancellation_(std::move(cancellation)) {}
  StreamLease(StreamLease&&) noexcept = default;
  StreamLease& operator=(StreamLease&&) noexcept = default;
  StreamLease(const StreamLease&) = delete;
  StreamLease& operator=(const StreamLease&) = delete;

  StreamLease clone() const { return StreamLease(key_, cancellation_); }

  const StreamKey& key() const { return key_; }
  const std::string& session_token() const { return key_.session_token; }
  const std::string& av_channel_id() const { return key_.av_channel_id; }
  bool is_cancelled() const;
  // Cancelling any clone withdraws them all.
  void cancel() const { cancellation_.cancel(); }
  // The signal the scope fires when it withdraws this lease.
  const async::CancelToken& cancellation() const { return cancellation_; }

 private:
  StreamKey key_;
  async::CancelToken cancellation_;
};

}  // namespace tl::audio
