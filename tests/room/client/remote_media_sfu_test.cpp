// Remote participants of the test SFU as the room engine receives them, with
// the room's media-track rule and sync-state builder applied to what a real
// session holds. Loopback only, inside a network namespace when one can be
// made.

#include <mutex>

#include "platform/rtc/session_fixture.hpp"
#include "recording_room.hpp"
#include "room/client/e2ee_manager.hpp"
#include "room/client/media_track_ids.hpp"
#include "room/client/rpc_server.hpp"
#include "room/client/sync_state.hpp"
#include "room/client/track_attach.hpp"
#include "room/engine/engine_fixture.hpp"
#include "support/base64url.hpp"
#include "support/heard_audio.hpp"

namespace tl::engine::test {
namespace {

using tl::test::SfuProcess;

// Sends a command and waits for the SFU to apply it; a failure names the
// SFU's error.
void apply(SfuProcess& sfu, const Json& cmd) {
  const auto from = sfu.mark();
  try {
    sfu.command(cmd);
  } catch (const std::exception&) {
    auto errors = sfu.seen_event("error", from);
    FAIL() << cmd.dump() << ": " << (errors.empty() ? std::string("not applied") : errors.back().dump());
  }
}

TEST_F(EngineFixture, ARemoteParticipantsToneArrivesUnderItsParticipantAndTrackSids) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
  for (std::string update : {"before", "after"}) {
    SCOPED_TRACE(update);
    const auto from = sfu.mark();
    apply(sfu, {{"cmd", "remote_publish"}, {"identity", "bob-" + update}, {"update", update}, {"frequency", 330}});
    auto published = sfu.wait_event("remote_published", 1s, from);
    ASSERT_FALSE(published.is_null());
    const std::string participant_sid = published["participant_sid"], track_sid = published["track_sid"];

    std::vector<EngineEvent> early;
    auto media = next_event<events::MediaTrack>(15s, &early);
    ASSERT_TRUE(media && media->track && media->transceiver);
    EXPECT_EQ(media->stream, participant_sid + "|" + track_sid);
    auto ids = tl::room::resolve_media_track({media->stream, media->track->id(), false, media->transceiver->mid(), {}});
    EXPECT_EQ(ids, (tl::room::MediaTrackIds{participant_sid, track_sid}));

    auto heard = std::make_shared<tl::test::HeardAudio>();
    media->track->set_audio_sink(tl::test::HeardAudio::sink(heard));
    const std::size_t half_second = 24000;
    ASSERT_TRUE(heard->wait_for(2 * half_second, 10s));
    EXPECT_NEAR(tl::test::tone_frequency(heard->last(half_second), 48000), 330.0, 6.6);
    media->track->set_audio_sink({});
  }
}

// The SFU's updates for a remote participant that publishes, unpublishes
// and leaves, applied as the room applies them.
TEST_F(EngineFixture, ARemoteParticipantComesPublishesUnpublishesAndLeaves) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
  tl::test::RecordingRoom room;
  auto apply_next_update = [&] {
    auto update = next_event<events::ParticipantUpdate>(10s);
    if (!update) return std::vector<std::string>{"no update"};
    tl::room::handle_participant_update(room, update->updates);
    return room.take();
  };
  using Steps = std::vector<std::string>;

  apply(sfu, {{"cmd", "remote_publish"}, {"identity", "bob"}, {"update", "before"}});
  auto published = sfu.seen_event("remote_published");
  ASSERT_EQ(published.size(), 1u);
  const std::string bob = "bob/" + published[0]["participant_sid"].get<std::string>();
  const std::string track = published[0]["track_sid"];
  EXPECT_EQ(apply_next_update(), (Steps{"connected " + bob, "active " + bob, "update " + bob, "published " + track}));

  apply(sfu, {{"cmd", "remote_unpublish"}, {"track_sid", track}});
  EXPECT_EQ(apply_next_update(), (Steps{"update " + bob, "unpublished " + track, "updated " + bob}));

  apply(sfu, {{"cmd", "remote_leave"}, {"identity", "bob"}});
  EXPECT_EQ(apply_next_update(), (Steps{"update " + bob, "disconnected " + bob}));
}

TEST_F(EngineFixture, TheSyncStateOfALiveSessionMatchesWhatTheSfuHolds) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
  apply(sfu, {{"cmd", "remote_publish"}, {"identity", "bob"}});
  auto published = sfu.seen_event("remote_published");
  ASSERT_EQ(published.size(), 1u);
  const std::string track_sid = published[0]["track_sid"];
  ASSERT_TRUE(next_event<events::MediaTrack>(15s));

  auto s = session();
  ASSERT_TRUE(s && s->subscriber());
  // A reliable packet from another participant: its sequence is ours to report.
  ASSERT_TRUE(subscriber_channel_open());
  apply(sfu, {{"cmd", "send_data"},
              {"pc", "subscriber"},
              {"label", "_reliable"},
              {"packet",
               {{"participant_sid", "PA_9"},
                {"participant_identity", "bob"},
                {"sequence", 5},
                {"user", {{"payload", "aGk="}}}}}});
  ASSERT_TRUE(next_event<events::Data>(10s));
  auto in = on_strand([&] { return tl::room::session_sync_inputs(*s); });
  // Nothing was published, so the publisher has not been negotiated: only
  // the channels the SFU opened on the subscriber connection count.
  EXPECT_FALSE(in.publisher_negotiated);
  EXPECT_TRUE(in.subscriber_lossy && in.subscriber_reliable);
  in.remote_publications = {{track_sid, false}};
  auto state = tl::room::build_sync_state(in);
  ASSERT_TRUE(state) << state.error();

  const auto from = sfu.mark();
  livekit::SignalRequest request;
  *request.mutable_sync_state() = *state;
  run(engine_->send_request(std::move(request)));
  auto report = sfu.wait_event("sync_state", 10s, from);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["answer_type"], "answer");
  EXPECT_EQ(report["offer_type"], "offer");
  EXPECT_TRUE(report["answer_matches"].get<bool>()) << report.dump();
  EXPECT_TRUE(report["offer_matches"].get<bool>()) << report.dump();
  EXPECT_TRUE(report["data_channels_match"].get<bool>()) << report.dump();
  EXPECT_EQ(report["subscription"]["track_sids"], Json::array({track_sid}));
  EXPECT_FALSE(report["subscription"].value("subscribe", false));
  EXPECT_EQ(report["receive_states"], Json::parse(R"([{"publisher_sid":"PA_9","last_seq":5}])"));
}

// An RPC request from "caller" through the SFU: acknowledged, then refused
// with 1400 (version 1) or 1404 (any other), both addressed to the caller.
TEST_F(EngineFixture, AnRpcRequestIsAcknowledgedThenRefusedThroughTheSfu) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
  ASSERT_TRUE(subscriber_channel_open());
  tl::room::RpcPublish publish =
      [engine = engine_](livekit::DataPacket p) -> asio::awaitable<std::expected<void, tl::room::RpcTransportError>> {
    auto sent = co_await engine->publish_data(std::move(p), DataPacketKind::Reliable);
    if (!sent) co_return std::unexpected(tl::room::RpcTransportError{sent.error().text()});
    co_return std::expected<void, tl::room::RpcTransportError>{};
  };
  for (auto [version, code] : {std::pair{1, 1400}, std::pair{2, 1404}}) {
    SCOPED_TRACE(version);
    const std::string id = "req-" + std::to_string(version);
    apply(sfu, {{"cmd", "send_data"},
                {"pc", "subscriber"},
                {"label", "_reliable"},
                {"packet",
                 {{"participant_identity", "caller"},
                  {"rpc_request",
                   {{"id", id},
                    {"method", "greet"},
                    {"payload", "hi"},
                    {"response_timeout_ms", 5000},
                    {"version", version}}}}}});
    auto incoming = next_event<events::RpcRequest>(10s);
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->caller_identity, "caller");
    EXPECT_EQ(incoming->request_id, id);
    const auto from = sfu.mark();
    run(tl::room::serve_rpc_request(publish, *incoming));
    auto packet_with = [&](const char* value) {
      return sfu.wait_for(
          [&](const Json& e) {
            return e.value("event", "") == "data_packet" && e["packet"].contains(value) &&
                   e["packet"][value].value("request_id", "") == id;
          },
          10s, from);
    };
    auto ack = packet_with("rpc_ack");
    auto response = packet_with("rpc_response");
    ASSERT_FALSE(ack.is_null());
    ASSERT_FALSE(response.is_null());
    EXPECT_EQ(ack["packet"]["destination_identities"], Json::array({"caller"}));
    EXPECT_EQ(response["packet"]["destination_identities"], Json::array({"caller"}));
    EXPECT_EQ(response["packet"]["rpc_response"]["error"]["code"], code);
  }
}

// With data-packet encryption, what we send reaches the SFU sealed and comes
// back (echoed as from us) readable with the shared key; a packet sealed
// under another key yields nothing.
TEST_F(EngineFixture, AnEncryptedPacketEchoedByTheSfuOpensOnlyWithTheSharedKey) {
  SfuProcess sfu(kToken);
  auto keys = [](std::string_view secret) {
    auto k = rtc::KeyProvider::create();
    EXPECT_TRUE(k->set_shared_key(0, std::vector<std::uint8_t>(secret.begin(), secret.end())));
    return k;
  };
  auto gcm = [&](std::string_view secret) {
    return tl::room::E2eeManager::for_room(std::nullopt, tl::room::E2eeOptions{tl::room::kEncryptionGcm, keys(secret)});
  };
  auto connected = run(RtcEngine::connect(sfu.url(), kToken, options(), gcm("the shared key")));
  ASSERT_TRUE(connected) << connected.error().text();
  engine_ = connected->engine;
  events_.emplace(std::move(connected->events));
  join_ = std::move(connected->join);
  ASSERT_TRUE(subscriber_channel_open());
  apply(sfu, {{"cmd", "echo_data"}});

  livekit::DataPacket packet;
  packet.mutable_user()->set_payload("hello");
  packet.mutable_user()->set_topic("greeting");
  const auto from = sfu.mark();
  auto sent = run(engine_->publish_data(packet, DataPacketKind::Reliable));
  ASSERT_TRUE(sent) << sent.error().text();
  auto seen = sfu.wait_event("data_packet", 10s, from);
  ASSERT_FALSE(seen.is_null());
  EXPECT_TRUE(seen["packet"].contains("encrypted_packet")) << seen.dump();
  EXPECT_FALSE(seen["packet"].contains("user")) << "sent in clear: " << seen.dump();
  auto data = next_event<events::Data>(10s);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), "hello");
  EXPECT_EQ(data->topic, "greeting");
  EXPECT_EQ(data->encryption_type, int(livekit::Encryption::GCM));

  // Sealed by someone holding another key, stamped as coming from us.
  apply(sfu, {{"cmd", "echo_data"}, {"enabled", false}});
  livekit::EncryptedPacketPayload inner;
  inner.mutable_user()->set_payload("hello");
  const std::string plain = inner.SerializeAsString();
  const std::string identity = join_.participant().identity();
  auto sealed = gcm("another key")
                    ->encrypt_data({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, identity, 0);
  ASSERT_TRUE(sealed) << sealed.error().full();
  livekit::DataPacket forged;
  forged.set_participant_identity(identity);
  auto* enc = forged.mutable_encrypted_packet();
  enc->set_encryption_type(livekit::Encryption::GCM);
  enc->set_iv(std::string(sealed->iv.begin(), sealed->iv.end()));
  enc->set_key_index(sealed->key_index);
  enc->set_encrypted_value(std::string(sealed->data.begin(), sealed->data.end()));
  const auto mark = log_now();
  apply(sfu, {{"cmd", "send_data"},
              {"pc", "subscriber"},
              {"label", "_reliable"},
              {"raw", tl::test::b64url(forged.SerializeAsString())}});
  EXPECT_FALSE(next_event<events::Data>(2s));
  EXPECT_FALSE(find("Failed to decrypt data packet from " + identity, mark).empty());
}

// A participant's publications as the attach step reads them, while the
// test thread applies the SFU's updates: one lock for both.
struct AttachTarget {
  using Publication = std::string;
  using Track = std::string;
  std::mutex& mutex;
  tl::test::RecordingRoom& room;
  std::string participant_sid;
  std::vector<std::string> steps;

  std::optional<Publication> find_publication(const std::string& sid) const {
    std::lock_guard lock(mutex);
    for (const auto& r : room.records)
      if (r.present && r.sid == participant_sid && r.publications.contains(sid)) return sid;
    return std::nullopt;
  }
  bool publication_muted(const Publication&) const { return false; }
  Track make_track(const Publication& p, std::shared_ptr<rtc::RemoteTrack>, std::shared_ptr<rtc::RtpTransceiver>) {
    return p;
  }
  void set_track(const Publication& p, const Track&) { steps.push_back("subscribed " + p); }
  void subscription_failed(const std::string& sid) { steps.push_back("failed " + sid); }
};

// Media that comes before its participant update waits for it; media whose
// update never comes fails its subscription once the wait is over.
TEST_F(EngineFixture, MediaBeforeItsUpdateWaitsAndMediaWithoutOneFails) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
  for (std::string update : {"after", "never"}) {
    SCOPED_TRACE(update);
    std::mutex mutex;
    tl::test::RecordingRoom room;
    apply(sfu,
          {{"cmd", "remote_publish"}, {"identity", "bob-" + update}, {"update", update}, {"update_delay_ms", 300}});
    auto published = sfu.seen_event("remote_published");
    ASSERT_FALSE(published.empty());
    const std::string track_sid = published.back()["track_sid"];

    std::vector<EngineEvent> early;
    auto media = next_event<events::MediaTrack>(15s, &early);
    ASSERT_TRUE(media);
    auto ids = tl::room::resolve_media_track({media->stream, media->track->id(), false, media->transceiver->mid(), {}});
    ASSERT_TRUE(ids);
    AttachTarget target{mutex, room, ids->participant_sid, {}};
    const auto mark = log_now();
    auto attaching = asio::co_spawn(
        rt_->executor(),
        tl::room::add_subscribed_media_track(target, ids->track_sid, media->track, media->transceiver,
                                             tl::room::PublicationWait{std::chrono::milliseconds(3000), 50ms}),
        asio::use_future);
    if (update == "after") {
      // The update trails the media by 300 ms, yet under load it can be
      // reported before the media is.
      std::optional<events::ParticipantUpdate> infos;
      for (auto& e : early)
        if (auto* seen = std::get_if<events::ParticipantUpdate>(&e); seen && !infos) infos = std::move(*seen);
      if (!infos) infos = next_event<events::ParticipantUpdate>(10s);
      ASSERT_TRUE(infos);
      std::lock_guard lock(mutex);
      tl::room::handle_participant_update(room, infos->updates);
    }
    ASSERT_EQ(attaching.wait_for(10s), std::future_status::ready);
    attaching.get();
    if (update == "after") {
      EXPECT_EQ(target.steps, std::vector<std::string>{"subscribed " + track_sid});
    } else {
      EXPECT_EQ(target.steps, std::vector<std::string>{"failed " + track_sid});
      EXPECT_FALSE(find("could not find published track with sid: TrackSid(\"" + track_sid + "\")", mark).empty());
    }
  }
}

}  // namespace
}  // namespace tl::engine::test
