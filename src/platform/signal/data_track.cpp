#include "platform/signal/data_track.hpp"

#include <fmt/format.h>

namespace tl::signal {

namespace {

tl::Result<std::uint16_t> checked_handle(std::uint32_t handle) {
  if (handle == 0 || handle > 65535) return tl::fail(fmt::format("invalid data track handle: {}", handle));
  return static_cast<std::uint16_t>(handle);
}

tl::Result<std::vector<livekit::DataTrackInfo>> publications_of(const livekit::ParticipantInfo& p) {
  std::vector<livekit::DataTrackInfo> out;
  if (p.state() == livekit::ParticipantInfo::DISCONNECTED) return out;
  for (const auto& t : p.data_tracks()) {
    auto h = checked_handle(t.pub_handle());
    if (!h) return std::unexpected(h.error());
    out.push_back(t);
  }
  return out;
}

}  // namespace

tl::Result<RemoteDataTrackInput> remote_input_from_join(const livekit::JoinResponse& join) {
  PublicationsUpdate u;
  for (const auto& p : join.other_participants()) {
    auto pubs = publications_of(p);
    if (!pubs) return std::unexpected(pubs.error());
    u.publications.push_back({p.identity(), std::move(*pubs)});
  }
  return u;
}

tl::Result<std::optional<RemoteDataTrackInput>> remote_input_from_update(const livekit::ParticipantUpdate& update,
                                                                         std::string_view local_identity) {
  PublicationsUpdate u;
  for (const auto& p : update.participants()) {
    if (p.identity() == local_identity) continue;
    auto pubs = publications_of(p);
    if (!pubs) return std::unexpected(pubs.error());
    u.publications.push_back({p.identity(), std::move(*pubs)});
  }
  if (u.publications.empty()) return std::optional<RemoteDataTrackInput>{};
  return std::optional<RemoteDataTrackInput>{std::move(u)};
}

tl::Result<RemoteDataTrackInput> remote_input_from(const livekit::DataTrackSubscriberHandles& handles) {
  SubscriberHandles out;
  for (const auto& [handle, track] : handles.sub_handles()) {
    auto h = checked_handle(handle);
    if (!h) return std::unexpected(h.error());
    out.handles[*h] = {track.publisher_identity(), track.publisher_sid(), track.track_sid()};
  }
  return out;
}

tl::Result<LocalDataTrackInput> local_input_from(const livekit::PublishDataTrackResponse& response) {
  auto h = checked_handle(response.info().pub_handle());
  if (!h) return std::unexpected(h.error());
  return PublishResult{*h, response.info()};
}

tl::Result<LocalDataTrackInput> local_input_from(const livekit::UnpublishDataTrackResponse& response) {
  auto h = checked_handle(response.info().pub_handle());
  if (!h) return std::unexpected(h.error());
  return UnpublishNotice{response.info()};
}

std::optional<LocalDataTrackInput> publish_refusal(const livekit::RequestResponse& response) {
  if (!response.has_publish_data_track()) return std::nullopt;
  auto h = checked_handle(response.publish_data_track().pub_handle());
  if (!h) return std::nullopt;
  PublishFailure f;
  switch (response.reason()) {
    case livekit::RequestResponse::NOT_ALLOWED: f.kind = PublishFailure::Kind::not_allowed; break;
    case livekit::RequestResponse::INVALID_NAME: f.kind = PublishFailure::Kind::invalid_name; break;
    case livekit::RequestResponse::DUPLICATE_NAME: f.kind = PublishFailure::Kind::duplicate_name; break;
    default:
      f.kind = PublishFailure::Kind::other;
      f.message = "SFU rejected: " + response.message();
      break;
  }
  return PublishResult{*h, std::move(f)};
}

livekit::SignalRequest to_signal_request(const PublishRequest& request) {
  livekit::SignalRequest r;
  auto* p = r.mutable_publish_data_track_request();
  p->set_pub_handle(request.handle);
  p->set_name(request.name);
  p->set_encryption(request.encryption);
  if (request.frame_encoding) *p->mutable_frame_encoding() = *request.frame_encoding;
  if (request.schema) *p->mutable_schema() = *request.schema;
  return r;
}

livekit::SignalRequest to_signal_request(const UnpublishRequest& request) {
  livekit::SignalRequest r;
  r.mutable_unpublish_data_track_request()->set_pub_handle(request.handle);
  return r;
}

livekit::SignalRequest to_signal_request(const SubscriptionChange& change) {
  livekit::SignalRequest r;
  auto* u = r.mutable_update_data_subscription()->add_updates();
  u->set_track_sid(change.track_sid);
  u->set_subscribe(change.subscribe);
  return r;
}

}  // namespace tl::signal
