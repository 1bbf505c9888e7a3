#include "audio/room_client_connector.hpp"

#include "base/keep_until_exit.hpp"
#include "base/version.hpp"
#include "platform/signal/region_url_provider.hpp"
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
  // A room under a flood of participant updates raises events faster than
  // one wait each would read them, and its queue to us is unbounded: what
  // is already queued is read without a wait, and events the manager does
  // not look at are passed over.
  asio::awaitable<std::optional<RoomNotice>> recv() override {
    for (;;) {
      while (auto queued = events_.try_recv()) {
        RoomNotice notice = notice_of(*queued);
        if (notice.kind != RoomNotice::Kind::other) co_return notice;
      }
      auto event = co_await events_.recv();
      if (!event) co_return std::nullopt;
      RoomNotice notice = notice_of(*event);
      if (notice.kind != RoomNotice::Kind::other) co_return notice;
    }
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
  asio::awaitable<RoomResult<std::string>> publish_audio_track(std::string,
                                                               std::shared_ptr<rtc::AudioSource> source) override {
    const std::uint32_t channels = source ? static_cast<std::uint32_t>(source->num_channels()) : 1u;
    auto track = room::LocalTrack::create_audio_track(std::move(source));
    if (!track) co_return std::unexpected(std::move(track.error()));
    room::LocalParticipant local = room_.local_participant();
    auto publishing = local.publish_track(*track, microphone_publish_options(channels));
    auto published = co_await std::move(publishing);
    if (!published) co_return std::unexpected(std::move(published.error()));
    co_return published->sid();
  }

  asio::awaitable<RoomResult<>> unpublish_track(std::string sid) override {
    room::LocalParticipant local = room_.local_participant();
    auto unpublishing = local.unpublish_track(std::move(sid));
    auto removed = co_await std::move(unpublishing);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    co_return RoomResult<>{};
  }

  asio::awaitable<RoomResult<>> close() override { co_return co_await room_.close(); }

 private:
  room::Room room_;
};

}  // namespace

room::RoomOptions agent_room_options(const std::vector<std::string>& ice_local_addresses) {
  room::RoomOptions r;
  r.auto_subscribe = true;
  r.adaptive_stream = false;
  r.dynacast = false;
  r.rtc_config.ice_servers = {};
  r.rtc_config.continual_gathering_policy = rtc::ContinualGatheringPolicy::GatherContinually;
  r.rtc_config.ice_transport_type = rtc::IceTransportsType::All;
  r.rtc_config.ice_local_addresses = ice_local_addresses;
  r.join_retries = 3;
  r.sdk = "cpp";
  r.sdk_version = std::string(kProjectVersion);
  r.other_sdks = std::nullopt;
  r.signal_timeout = std::chrono::seconds(5);
  r.single_peer_connection = false;
  r.legacy_client_protocol = false;
  r.incoming_stream_setting = std::nullopt;
  return r;
}

room::TrackPublishOptions microphone_publish_options(std::uint32_t output_channels) {
  room::TrackPublishOptions o;
  o.audio_encoding = room::AudioEncoding{output_channels == 1 ? 48000u : 64000u};
  o.dtx = output_channels == 1;
  o.red = true;
  o.source = room::TrackSource::Microphone;
  return o;
}

RoomClientConnector::RoomClientConnector(std::vector<std::string> ice_local_addresses)
    : ice_local_addresses_(std::move(ice_local_addresses)), regions_(std::make_shared<signal::RegionCache>()) {
  auto [made, runtime] = RuntimeWatch::create(nullptr);
  made_ = std::move(made);
  runtime_ = std::move(runtime);
}

asio::awaitable<RoomResult<RoomConnection>> RoomClientConnector::connect(std::string url_in, std::string token_in) {
  std::string url(std::move(url_in));
  std::string token(std::move(token_in));
  // Waited for here, cancellably, rather than inside the room's connect,
  // which would block its thread on the runtime's lock until GStreamer has
  // started: a stop would then wait for that too.
  if (warming_started_.load()) {
    RuntimeWatch::Receiver runtime = runtime_;
    while (!runtime.get() && co_await runtime.changed()) {}
  }
  room::RoomOptions options = agent_room_options(ice_local_addresses_);
  options.region_cache = regions_;
  auto connecting = room::Room::connect(std::move(url), std::move(token), std::move(options));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return RoomConnection{std::make_shared<ClientRoom>(std::move(connected->room)),
                           std::make_unique<RoomEvents>(std::move(connected->events))};
}

RoomClientConnector::~RoomClientConnector() {
  if (!warming_.joinable()) return;
  if (warmed_->load()) {
    warming_.join();
    return;
  }
  keep_until_exit(std::move(warming_), warmed_, std::make_shared<RuntimeWatch::Receiver>(std::move(runtime_)));
}

void RoomClientConnector::keep_runtime_warm() {
  warming_started_.store(true);
  warming_ = std::thread([made = std::move(made_), warmed = warmed_] {
    made.send(engine::LkRuntime::instance());
    warmed->store(true);
  });
}

std::shared_ptr<RoomConnector> make_room_connector() { return std::make_shared<RoomClientConnector>(); }

}  // namespace tl::audio
