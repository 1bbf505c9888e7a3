#pragma once
// One peer connection of a session with its negotiation bookkeeping: when an
// offer may be made, the offer rewrites and their order, remote candidates
// held back until a remote description is in place.
//
// All three operations take the asynchronous state lock first, so they run
// one after the other. create_and_send_offer keeps it across every WebRTC
// call and the offer handler; the handler must not call back into the same
// transport.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/async/mutex.hpp"
#include "platform/rtc/peer_connection.hpp"
#include "room/engine/engine_error.hpp"

namespace tl::engine {

// As the signalling protocol numbers them.
enum class SignalTarget : int { Publisher = 0, Subscriber = 1 };
std::string_view name(SignalTarget target);

struct PeerTransportState {
  std::optional<std::uint64_t> target_bps;
  // Sent to the server inside the join request, set locally just before the
  // server's answer.
  std::optional<rtc::SessionDescription> pending_local_offer;
  std::vector<rtc::IceCandidate> pending_candidates;
  bool renegotiate = false;
  bool restarting_ice = false;
  bool recvonly_stereo_munge = false;
};

class PeerTransport {
 public:
  using OfferHandler = std::function<void(const rtc::SessionDescription&)>;

  PeerTransport(std::shared_ptr<rtc::PeerConnection> pc, SignalTarget target, bool recvonly_stereo_munge);

  const std::shared_ptr<rtc::PeerConnection>& peer_connection() const { return pc_; }
  SignalTarget target() const { return target_; }
  bool is_connected() const;

  // Set once, before the transport is shared (before its first offer).
  void set_offer_handler(OfferHandler handler);

  // The state and its lock; the room client sets target_bps under it.
  async::Mutex& state_lock() { return state_mutex_; }
  PeerTransportState& state() { return state_; }

  boost::asio::awaitable<EngineResult<>> set_remote_description(rtc::SessionDescription desc);
  boost::asio::awaitable<EngineResult<>> add_ice_candidate(rtc::IceCandidate candidate);
  // Success does not mean an offer went out: it may be deferred until the
  // outstanding one is answered.
  boost::asio::awaitable<EngineResult<>> create_and_send_offer(rtc::OfferOptions options);
  // Drops a pending local offer when the state is free, then closes the
  // peer connection.
  void close();

 private:
  std::shared_ptr<rtc::PeerConnection> pc_;
  SignalTarget target_;
  // Not a guard against another thread (every call runs on the session's
  // strand): it keeps the offer, the answer and remote candidates in turn
  // across their WebRTC calls, which suspend.
  async::Mutex state_mutex_;
  PeerTransportState state_;  // under state_mutex_
  OfferHandler offer_handler_;
};

}  // namespace tl::engine
