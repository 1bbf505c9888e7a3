#include "audio/room_client_connector.hpp"

#include "room/client/room.hpp"
#include "room/engine/lk_runtime.hpp"

namespace tl::audio {

namespace asio = boost::asio;

namespace {

RoomNotice notice_of(const room::RoomEvent& event) {
  namespace ev = room::room_events;
  if (std::holds_alternative<ev::Disconnected>(event)) return RoomNotice{RoomNotice::Kind::disconnected, {}, {}};
  if (const auto* moved = std::get_if<ev::LocalTrackRepublished>(&event))
    return RoomNotice{RoomNotice::Kind::track_republished, moved->old_sid, moved->publication.sid()};
  if (const auto* lost = std::get_if<ev::LocalTrackRepublishFailed>(&event))
    return RoomNotice{RoomNotice::Kind::track_lost, lost->old_sid, {}};
  return RoomNotice{};
}

class RoomEvents : public RoomEventReceiver {
 public:
  explicit RoomEvents(async::Queue<room::RoomEvent>::Receiver events) : events_(std::move(events)) {}
  asio::awaitable<std::optional<RoomNotice>> recv() override {
    auto event = co_await events_.recv();
    if (!event) co_return std::nullopt;
    co_return notice_of(*event);
  }

 private:
  async::Queue<room::RoomEvent>::Receiver events_;
};

class ClientRoom : public LiveKitRoom {
 public:
  explicit ClientRoom(room::Room room) : room_(std::move(room)) {}

  std::string name() const override { return room_.name(); }
  std::string local_identity() const override { return room_.local_participant().identity(); }
  std::string local_name() const override { return room_.local_participant().name(); }

  // Every local audio track of the room client is named "audio", which is
  // also the only name the capture asks for.
  asio::awaitable<RoomResult<std::string>> publish_audio_track(std::string, std::shared_ptr<rtc::AudioSource> source,
                                                               TrackPublishOptions options) override {
    auto track = room::LocalTrack::create_audio_track(std::move(source));
    if (!track) co_return std::unexpected(track.error().text());
    room::TrackPublishOptions o;
    if (options.audio_encoding) o.audio_encoding = room::AudioEncoding{options.audio_encoding->max_bitrate};
    o.dtx = options.dtx;
    o.red = options.red;
    o.source = static_cast<room::TrackSource>(options.source);
    room::LocalParticipant local = room_.local_participant();
    auto publishing = local.publish_track(*track, std::move(o));
    auto published = co_await std::move(publishing);
    if (!published) co_return std::unexpected(published.error().text());
    co_return published->sid();
  }

  asio::awaitable<RoomResult<>> unpublish_track(std::string sid) override {
    room::LocalParticipant local = room_.local_participant();
    auto unpublishing = local.unpublish_track(std::move(sid));
    auto removed = co_await std::move(unpublishing);
    if (!removed) co_return std::unexpected(removed.error().text());
    co_return RoomResult<>{};
  }

  asio::awaitable<RoomResult<>> close() override {
    auto closed = co_await room_.close();
    if (!closed) co_return std::unexpected(closed.error().text());
    co_return RoomResult<>{};
  }

 private:
  room::Room room_;
};

}  // namespace

room::RoomOptions room_options_from(const RoomOptions& o, const std::vector<std::string>& ice_local_addresses) {
  room::RoomOptions r;
  r.auto_subscribe = o.auto_subscribe;
  r.adaptive_stream = o.adaptive_stream;
  r.dynacast = o.dynacast;
  r.rtc_config.ice_servers = o.rtc_config.ice_servers;
  r.rtc_config.continual_gathering_policy = o.rtc_config.continual_gathering == 0
                                                ? rtc::ContinualGatheringPolicy::GatherOnce
                                                : rtc::ContinualGatheringPolicy::GatherContinually;
  switch (o.rtc_config.ice_transport_type) {
    case 0: r.rtc_config.ice_transport_type = rtc::IceTransportsType::Relay; break;
    case 1: r.rtc_config.ice_transport_type = rtc::IceTransportsType::NoHost; break;
    default: r.rtc_config.ice_transport_type = rtc::IceTransportsType::All; break;
  }
  r.rtc_config.ice_local_addresses = ice_local_addresses;
  r.join_retries = o.join_retries;
  r.sdk = o.sdk;
  r.sdk_version = o.sdk_version;
  r.other_sdks = o.other_sdks;
  r.signal_timeout = o.signal_timeout;
  r.single_peer_connection = o.single_peer_connection;
  r.legacy_client_protocol = o.legacy_client_protocol;
  r.incoming_stream_setting = o.incoming_stream_setting;
  return r;
}

asio::awaitable<RoomResult<RoomConnection>> RoomClientConnector::connect(std::string url, std::string token,
                                                                         RoomOptions options) {
  room::RoomOptions room_options = room_options_from(options, ice_local_addresses_);
  auto connecting = room::Room::connect(std::move(url), std::move(token), std::move(room_options));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(connected.error().text());
  co_return RoomConnection{std::make_shared<ClientRoom>(std::move(connected->room)),
                           std::make_unique<RoomEvents>(std::move(connected->events))};
}

RoomClientConnector::~RoomClientConnector() {
  if (warming_.joinable()) warming_.join();
}

void RoomClientConnector::keep_runtime_warm() {
  warming_ = std::thread([this] { runtime_ = engine::LkRuntime::instance(); });
}

std::shared_ptr<RoomConnector> make_room_connector() { return std::make_shared<RoomClientConnector>(); }

}  // namespace tl::audio
