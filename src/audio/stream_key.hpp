#pragma once
// Which event or sound check owns the microphone. A stream start takes a
// lease whose key (session token, channel, state revision) must still be the
// live state's when the room connects; the scope cancels a lease when it
// issues a newer one or withdraws the claim.

#include <cstdint>
#include <optional>
#include <string>

#include "core/state/agent_state.hpp"
#include "platform/async/cancel_token.hpp"

namespace tl::audio {

struct StreamKey {
  std::string session_token;
  std::string av_channel_id;
  std::uint64_t revision = 0;

  // None unless the state is signed in and has a non-empty channel.
  static std::optional<StreamKey> from_state(const core::AgentState& state);

  bool operator==(const StreamKey&) const = default;
};

// A claim on the microphone for one event or sound check.
class StreamLease {
 public:
  StreamLease(StreamKey key, async::CancelToken cancellation)
      : key_(std::move(key)), cancellation_(std::move(cancellation)) {}
  StreamLease(StreamLease&&) noexcept = default;
  StreamLease& operator=(StreamLease&&) noexcept = default;
  StreamLease(const StreamLease&) = delete;
  StreamLease& operator=(const StreamLease&) = delete;

  const StreamKey& key() const { return key_; }
  const std::string& session_token() const { return key_.session_token; }
  const std::string& av_channel_id() const { return key_.av_channel_id; }
  bool is_cancelled() const;
  // The signal the scope fires when it withdraws this lease.
  const async::CancelToken& cancellation() const { return cancellation_; }

 private:
  StreamKey key_;
  async::CancelToken cancellation_;
};

struct StreamScope {
  // False once the lease was cancelled; otherwise whether the snapshot's key
  // equals the lease's in revision, session token and channel.
  static bool matches_state(const StreamLease& lease, const core::AgentState& snapshot);
};

}  // namespace tl::audio
