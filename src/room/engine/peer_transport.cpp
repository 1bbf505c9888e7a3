#include "room/engine/peer_transport.hpp"

#include <fmt/format.h>

#include <array>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "room/engine/rtc_calls.hpp"
#include "room/engine/sdp_munging.hpp"

namespace tl::engine {

namespace {

EngineError rtc_error(Failure f) { return EngineError::rtc(std::move(f)); }

bool has_video_codec(std::string_view sdp) {
  static constexpr std::array<std::string_view, 5> codecs = {" VP8/90000", " VP9/90000", " AV1/90000", " H264/90000",
                                                             " H265/90000"};
  for (auto c : codecs) {
    if (sdp.find(c) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view name(SignalTarget target) { return target == SignalTarget::Subscriber ? "Subscriber" : "Publisher"; }

PeerTransport::PeerTransport(std::shared_ptr<rtc::PeerConnection> pc, SignalTarget target, bool recvonly_stereo_munge)
    : pc_(std::move(pc)), target_(target) {
  state_.recvonly_stereo_munge = recvonly_stereo_munge;
}

bool PeerTransport::is_connected() const { return pc_->connection_state() == rtc::PeerConnectionState::Connected; }

void PeerTransport::set_offer_handler(OfferHandler handler) { offer_handler_ = std::move(handler); }

boost::asio::awaitable<EngineResult<>> PeerTransport::set_remote_description(rtc::SessionDescription desc) {
  auto guard = co_await state_mutex_.lock();
  if (auto pending = std::exchange(state_.pending_local_offer, std::nullopt)) {
    auto local = std::move(*pending);
    auto r = co_await set_local_description(pc_, std::move(local));
    if (!r) co_return std::unexpected(rtc_error(std::move(r.error())));
  }
  auto remote = co_await engine::set_remote_description(pc_, std::move(desc));
  if (!remote) co_return std::unexpected(rtc_error(std::move(remote.error())));
  // One candidate the connection refuses says nothing of the others, and the
  // description is in place whatever becomes of them: stopping here would drop
  // the candidates after it and a deferred offer.
  for (auto& c : std::exchange(state_.pending_candidates, {})) {
    if (auto r = pc_->add_ice_candidate(c); !r)
      log::warn(log::target::peer_transport, "queued ice candidate not added: {}", r.error().full());
  }
  state_.restarting_ice = false;
  if (state_.renegotiate) {
    state_.renegotiate = false;
    guard.unlock();
    co_return co_await create_and_send_offer(rtc::OfferOptions{});
  }
  co_return EngineResult<>{};
}

boost::asio::awaitable<EngineResult<>> PeerTransport::add_ice_candidate(rtc::IceCandidate candidate) {
  auto guard = co_await state_mutex_.lock();
  if (pc_->current_remote_description() && !state_.restarting_ice) {
    guard.unlock();
    if (auto r = pc_->add_ice_candidate(candidate); !r) co_return std::unexpected(rtc_error(std::move(r.error())));
    co_return EngineResult<>{};
  }
  state_.pending_candidates.push_back(std::move(candidate));
  co_return EngineResult<>{};
}

boost::asio::awaitable<EngineResult<>> PeerTransport::create_and_send_offer(rtc::OfferOptions options) {
  auto guard = co_await state_mutex_.lock();
  if (options.ice_restart) state_.restarting_ice = true;
  if (state_.pending_local_offer) {
    state_.renegotiate = true;
    co_return EngineResult<>{};
  }
  switch (pc_->signaling_state()) {
    case rtc::SignalingState::HaveLocalOffer:
      if (options.ice_restart && pc_->current_remote_description()) {
        auto again = *pc_->current_remote_description();
        auto r = co_await engine::set_remote_description(pc_, std::move(again));
        if (!r) co_return std::unexpected(rtc_error(std::move(r.error())));
        break;
      }
      state_.renegotiate = true;
      co_return EngineResult<>{};
    case rtc::SignalingState::Closed:
      log::warn(log::target::peer_transport, "peer connection is closed, cannot create offer");
      co_return EngineResult<>{};
    default: break;
  }

  auto created = co_await create_offer(pc_, options);
  if (!created) co_return std::unexpected(rtc_error(std::move(created.error())));
  rtc::SessionDescription offer = std::move(*created);
  std::string sdp = offer.sdp;

  auto reparse = [&](std::string munged, std::string_view warning) {
    if (munged == sdp) return;
    auto parsed = rtc::SessionDescription::parse(offer.type, munged);
    if (!parsed) {
      log::warn(log::target::peer_transport, "{}{}", warning, parsed.error().message());
      return;
    }
    offer = std::move(*parsed);
    sdp = std::move(munged);
  };
  if (state_.recvonly_stereo_munge) {
    reparse(munge_inactive_to_recvonly(sdp), "Failed to parse recvonly-munged SDP: ");
    reparse(munge_opus_stereo(sdp), "Failed to parse stereo-munged SDP, using original: ");
  }
  if (has_video_codec(sdp) && state_.target_bps) {
    if (auto start = start_bitrate_kbps(*state_.target_bps)) {
      log::info(log::target::peer_transport, "Applying x-google-start-bitrate={} kbps (target_bps=Some({}))", *start,
                *state_.target_bps);
      std::string munged = munge_start_bitrate(sdp, *start);
      if (munged == sdp) {
        log::debug(log::target::peer_transport, "SDP munging produced no changes");
      } else {
        log::debug(log::target::peer_transport, "SDP munged successfully for video codec");
        auto parsed = rtc::SessionDescription::parse(offer.type, munged);
        if (parsed) {
          offer = std::move(*parsed);
        } else {
          log::warn(log::target::peer_transport, "Failed to parse munged SDP, falling back to original offer: {}",
                    parsed.error().message());
        }
      }
    }
  }

  auto local = offer;
  auto set = co_await set_local_description(pc_, std::move(local));
  if (!set) co_return std::unexpected(rtc_error(std::move(set.error())));
  if (offer_handler_) offer_handler_(offer);
  co_return EngineResult<>{};
}

void PeerTransport::close() {
  if (auto guard = state_mutex_.try_lock()) state_.pending_local_offer.reset();
  pc_->close();
}

}  // namespace tl::engine
