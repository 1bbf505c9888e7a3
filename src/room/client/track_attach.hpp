#pragma once
// A subscribed media track joins its remote publication. The track can come
// before the participant update that publishes it, so it waits for the
// publication (publication_wait.hpp); without one by the limit the
// subscription fails. A track whose publication is muted stays disabled:
// enabling it would let a muted participant be heard.

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/rtc/remote_track.hpp"
#include "platform/rtc/rtp_transceiver.hpp"
#include "room/client/publication_wait.hpp"
#include "room/client/sid.hpp"

namespace tl::room {

// A remote participant as the attach step uses it.
template <class P>
concept TrackAttachTarget = requires(P& p, const P& cp, const std::string& sid, const typename P::Publication& pub,
                                     std::shared_ptr<rtc::RemoteTrack> track,
                                     std::shared_ptr<rtc::RtpTransceiver> transceiver, const typename P::Track& made) {
  { cp.find_publication(sid) } -> std::same_as<std::optional<typename P::Publication>>;
  { cp.publication_muted(pub) } -> std::convertible_to<bool>;
  // The room's track of the publication's kind over the WebRTC track, with
  // the publication's info and muted flag, and the publication's hooks
  // installed afresh.
  { p.make_track(pub, track, transceiver) } -> std::same_as<typename P::Track>;
  // The publication takes the track: TrackSubscribed.
  p.set_track(pub, made);
  // TrackSubscriptionFailed naming the sid.
  p.subscription_failed(sid);
};

template <TrackAttachTarget P>
boost::asio::awaitable<void> add_subscribed_media_track(P& participant, std::string sid,
                                                        std::shared_ptr<rtc::RemoteTrack> track,
                                                        std::shared_ptr<rtc::RtpTransceiver> transceiver,
                                                        PublicationWait wait = {}) {
  std::optional<typename P::Publication> publication;
  const bool found = co_await wait_for_publication(
      [&] {
        publication = participant.find_publication(sid);
        return publication.has_value();
      },
      wait);
  if (!found) {
    log::error(log::target::remote_participant, "could not find published track with sid: {}", sid::track_debug(sid));
    participant.subscription_failed(sid);
    co_return;
  }
  auto made = participant.make_track(*publication, track, transceiver);
  track->set_enabled(!participant.publication_muted(*publication));
  participant.set_track(*publication, made);
}

}  // namespace tl::room
