#include "room/client/sync_state.hpp"

#include "room/engine/rtc_session.hpp"

namespace tl::room {

namespace {

livekit::SessionDescription wire(const rtc::SessionDescription& d) {
  livekit::SessionDescription out;
  out.set_type(std::string(rtc::name(d.type)));
  out.set_sdp(d.sdp);
  return out;
}

void add_channel(livekit::SyncState& s, const std::optional<SyncStateInputs::Channel>& c,
                 livekit::SignalTarget target) {
  if (!c) return;
  auto* info = s.add_data_channels();
  info->set_label(c->label);
  info->set_id(c->id);
  info->set_target(target);
}

}  // namespace

std::expected<livekit::SyncState, std::string> build_sync_state(const SyncStateInputs& in) {
  livekit::SyncState s;
  if (in.single_pc) {
    if (!in.publisher_local) return std::unexpected("skipping sendSyncState, no publisher offer");
    *s.mutable_offer() = wire(*in.publisher_local);
    if (in.publisher_remote) *s.mutable_answer() = wire(*in.publisher_remote);
  } else {
    if (!in.has_subscriber) return std::unexpected("skipping sendSyncState, no subscriber");
    if (!in.subscriber_local) return std::unexpected("skipping sendSyncState, no subscriber answer");
    if (!in.subscriber_remote) return std::unexpected("skipping sendSyncState, no subscriber offer");
    *s.mutable_answer() = wire(*in.subscriber_local);
    *s.mutable_offer() = wire(*in.subscriber_remote);
  }

  auto* subscription = s.mutable_subscription();
  for (const auto& p : in.remote_publications)
    if (p.wanted != in.auto_subscribe) subscription->add_track_sids(p.sid);
  subscription->set_subscribe(!in.auto_subscribe);

  for (const auto& p : in.local_publications) {
    auto* published = s.add_publish_tracks();
    published->set_cid(p.cid);
    *published->mutable_track() = p.info;
  }

  if (in.publisher_negotiated) {
    add_channel(s, in.publisher_lossy, livekit::PUBLISHER);
    add_channel(s, in.publisher_reliable, livekit::PUBLISHER);
  }
  add_channel(s, in.subscriber_lossy, livekit::SUBSCRIBER);
  add_channel(s, in.subscriber_reliable, livekit::SUBSCRIBER);

  for (const auto& r : in.receive_states) *s.add_datachannel_receive_states() = r;
  for (const auto& t : in.data_tracks) *s.add_publish_data_tracks()->mutable_info() = t;
  return s;
}

SyncStateInputs session_sync_inputs(engine::RtcSession& session) {
  using engine::DataPacketKind;
  using engine::SignalTarget;
  SyncStateInputs in;
  in.single_pc = session.single_pc_mode();
  if (const auto& pub = session.publisher()) {
    in.publisher_local = pub->peer_connection()->local_description();
    in.publisher_remote = pub->peer_connection()->current_remote_description();
  }
  if (const auto& sub = session.subscriber()) {
    in.has_subscriber = true;
    in.subscriber_local = sub->peer_connection()->local_description();
    in.subscriber_remote = sub->peer_connection()->current_remote_description();
  }
  auto channel = [&](SignalTarget target, DataPacketKind kind) -> std::optional<SyncStateInputs::Channel> {
    auto dc = session.data_channel(target, kind);
    // A channel without its SCTP stream yet has nothing to sync.
    if (!dc || dc->id() < 0) return std::nullopt;
    return SyncStateInputs::Channel{dc->label(), static_cast<std::uint32_t>(dc->id())};
  };
  in.publisher_negotiated = session.publisher_negotiated();
  in.publisher_lossy = channel(SignalTarget::Publisher, DataPacketKind::Lossy);
  in.publisher_reliable = channel(SignalTarget::Publisher, DataPacketKind::Reliable);
  in.subscriber_lossy = channel(SignalTarget::Subscriber, DataPacketKind::Lossy);
  in.subscriber_reliable = channel(SignalTarget::Subscriber, DataPacketKind::Reliable);

  auto& seen = session.reliable_seen();
  const auto now = seen.now();
  seen.remove_expired(now);
  seen.set_last_sweep(now);
  for (const auto& [sender, entry] : seen.entries()) {
    livekit::DataChannelReceiveState state;
    state.set_publisher_sid(sender);
    state.set_last_seq(entry.value);
    in.receive_states.push_back(std::move(state));
  }
  return in;
}

}  // namespace tl::room
