// Data packets through the engine and the test SFU on loopback, both ways:
// numbering, sizes, a burst past the threshold, the data-track mailbox,
// incoming packets as events, de-duplication and end-to-end encryption.

#include <atomic>

#include "engine_fixture.hpp"
#include "platform/async/task_group.hpp"
#include "room/engine/room_tasks.hpp"

namespace tl::engine::test {
namespace {

using tl::test::SfuProcess;

std::string base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += table[(n >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// An invertible stand-in for the data-packet cryptor: XOR with the key
// index's byte, the iv fixed; it fails when told to.
class FakeCryptor final : public E2eeManager {
 public:
  bool data_packet_encryption() const override { return on; }
  Result<EncryptedPacket> encrypt_data(std::span<const std::uint8_t> payload, std::string_view,
                                       std::uint32_t key_index) override {
    if (fail_encrypt) return fail("Encryption failed: key ratchet pending");
    EncryptedPacket out;
    for (auto b : payload) out.data.push_back(b ^ std::uint8_t(0x5a + key_index));
    out.iv = {1, 2, 3, 4};
    out.key_index = key_index;
    return out;
  }
  std::uint8_t encryption_type() const override { return 1; }
  std::optional<std::uint32_t> key_index() const override { return 2; }
  std::optional<std::vector<std::uint8_t>> handle_encrypted_data(std::span<const std::uint8_t> data,
                                                                 std::span<const std::uint8_t>, std::uint32_t key_index,
                                                                 std::string_view) override {
    if (fail_decrypt) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (auto b : data) out.push_back(b ^ std::uint8_t(0x5a + key_index));
    return out;
  }
  std::atomic<bool> on{true}, fail_encrypt{false}, fail_decrypt{false};
};

class DataFixture : public EngineFixture {
 protected:
  // Connects with the publisher up and the SFU's side of its channels open.
  void connect_with_channels(SfuProcess& sfu, EngineOptions o, std::shared_ptr<E2eeManager> e2ee = nullptr) {
    auto r = run(RtcEngine::connect(sfu.url(), kToken, std::move(o), std::move(e2ee)));
    ASSERT_TRUE(r) << r.error().text();
    engine_ = r->engine;
    events_.emplace(std::move(r->events));
    join_ = std::move(r->join);
    for (std::string label : {"_reliable", "_lossy", "_data_track"}) {
      auto dc = sfu.wait_for([&](const Json& e) {
        return e.value("event", "") == "data_channel" && e.value("pc", "") == "publisher" &&
               e.value("label", "") == label;
      });
      ASSERT_FALSE(dc.is_null()) << label;
    }
  }

  EngineResult<> publish(livekit::DataPacket p, DataPacketKind kind) {
    return run(engine_->publish_data(std::move(p), kind));
  }

  // The engine events that follow a server packet, up to a marker sent right
  // behind it on the same ordered channel (a marker has no sender, so it is
  // never taken for a repeat).
  std::vector<EngineEvent> events_for(SfuProcess& sfu, const Json& send) {
    static int n = 0;
    std::string marker = "marker-" + std::to_string(++n);
    sfu.command(send);
    sfu.command({{"cmd", "send_data"},
                 {"label", send.value("label", "_reliable")},
                 {"pc", send.value("pc", "publisher")},
                 {"packet", {{"user", {{"topic", marker}}}}}});
    std::vector<EngineEvent> out;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = run([](async::Queue<EngineEvent>::Receiver* r) -> asio::awaitable<std::optional<EngineEvent>> {
        auto e = co_await async::with_timeout(200ms, r->recv());
        if (!e) co_return std::nullopt;
        co_return std::move(*e);
      }(&*events_));
      if (!got) continue;
      if (auto* d = std::get_if<events::Data>(&*got); d && d->topic == marker) return out;
      // What the join and the connections report on their own.
      if (std::holds_alternative<events::ParticipantUpdate>(*got) ||
          std::holds_alternative<events::RemoteDataTrackInput>(*got) ||
          std::holds_alternative<events::MediaTrack>(*got))
        continue;
      out.push_back(std::move(*got));
    }
    ADD_FAILURE() << "no marker " << marker;
    return out;
  }

  std::vector<Json> data_events(SfuProcess& sfu, const std::string& label, std::size_t from = 0) {
    sfu.set(Json::object());
    return sfu.seen([&](const Json& e) { return e.value("event", "") == "data" && e.value("label", "") == label; },
                    from);
  }
  std::vector<Json> wait_data(SfuProcess& sfu, const std::string& label, std::size_t count, std::size_t from = 0) {
    for (int i = 0; i < 200; ++i) {
      auto seen = data_events(sfu, label, from);
      if (seen.size() >= count) return seen;
      std::this_thread::sleep_for(50ms);
    }
    return data_events(sfu, label, from);
  }
};

livekit::DataPacket user(std::string payload, std::string topic = "") {
  livekit::DataPacket p;
  p.mutable_user()->set_payload(std::move(payload));
  if (!topic.empty()) p.mutable_user()->set_topic(std::move(topic));
  return p;
}

std::size_t payload_for_encoding(std::size_t target, const std::string& sid, const std::string& identity) {
  std::size_t n = target > 100 ? target - 100 : 0;
  for (;; ++n) {
    auto p = user(std::string(n, 'z'));
    p.set_participant_sid(sid);
    p.set_participant_identity(identity);
    p.set_sequence(99);
    if (p.ByteSizeLong() >= target) return n;
  }
}

TEST_F(DataFixture, ReliablePacketsArriveNumberedLossyWithZeroAndOversizedOnesLeaveAGap) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  connect_with_channels(sfu, options());
  const auto& me = join_.participant();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish(user("r" + std::to_string(i)), DataPacketKind::Reliable));
  ASSERT_TRUE(publish(user("l"), DataPacketKind::Lossy));

  const std::size_t at_limit = payload_for_encoding(64000, me.sid(), me.identity());
  auto too_big = publish(user(std::string(at_limit + 1, 'z')), DataPacketKind::Reliable);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(),
            "internal error: data packet size (64001 bytes) exceeds the negotiated maximum message size (64000 bytes)");
  ASSERT_TRUE(publish(user(std::string(at_limit, 'z')), DataPacketKind::Reliable));
  ASSERT_TRUE(publish(user("after"), DataPacketKind::Reliable));

  auto reliable = wait_data(sfu, "_reliable", 5);
  std::vector<std::uint32_t> seqs;
  for (const auto& e : reliable) {
    seqs.push_back(e["packet"].value("sequence", 0u));
    EXPECT_EQ(e["packet"].value("participant_sid", ""), me.sid());
    EXPECT_EQ(e["packet"].value("participant_identity", ""), me.identity());
    EXPECT_EQ(e["packet"].value("value", ""), "user");
  }
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 2, 3, 5, 6}));
  ASSERT_EQ(reliable.size(), 5u);
  EXPECT_EQ(reliable[3].value("bytes", 0u), 64000u);
  auto lossy = wait_data(sfu, "_lossy", 1);
  ASSERT_EQ(lossy.size(), 1u);
  EXPECT_EQ(lossy[0]["packet"].value("sequence", 99u), 0u);
}

TEST_F(DataFixture, ABurstOfThreeMebibytesReachesTheSfuWholeAndInOrder) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  connect_with_channels(sfu, options());
  constexpr int kPackets = 53;  // 53 x 60000 bytes: a little over 3 MiB
  async::TaskGroup publishers(rt_->executor());
  std::atomic<int> ok{0}, failed{0};
  run([](RtcEngine* engine, async::TaskGroup* group, std::atomic<int>* ok,
         std::atomic<int>* failed) -> asio::awaitable<void> {
    for (int i = 0; i < kPackets; ++i) {
      auto one = [](RtcEngine* e, int i, std::atomic<int>* ok, std::atomic<int>* failed) -> asio::awaitable<void> {
        auto r = co_await e->publish_data(user(std::string(60000, char('a' + i % 26))), DataPacketKind::Reliable);
        (r ? *ok : *failed) += 1;
      };
      group->spawn("publish", one(engine, i, ok, failed));
    }
    co_return;
  }(engine_.get(), &publishers, &ok, &failed));
  auto got = wait_data(sfu, "_reliable", kPackets);
  ASSERT_EQ(got.size(), std::size_t(kPackets));
  std::uint64_t total = 0;
  for (int i = 0; i < kPackets; ++i) {
    EXPECT_EQ(got[i]["packet"].value("sequence", 0), i + 1);
    EXPECT_EQ(got[i]["packet"].value("size", 0), 60000);
    total += got[i].value("bytes", 0u);
  }
  EXPECT_GT(total, 3u * 1024 * 1024);
  for (int i = 0; i < 100 && ok + failed < kPackets; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ok.load(), kPackets);
  run(publishers.close(5s));
}

TEST_F(DataFixture, OfTwoDataTrackFramesQueuedBackToBackOnlyTheNewerIsSent) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  connect_with_channels(sfu, options());
  auto s = session();
  ASSERT_TRUE(s);
  auto channel = s->publisher_channel("_data_track");
  ASSERT_TRUE(channel);
  ASSERT_TRUE(run(s->ensure_publisher_connected(*channel)));
  auto mark = log_now();
  on_strand([&] {
    s->queue_data_track_frame({std::make_shared<const std::string>(std::string(100, '\x01'))});
    s->queue_data_track_frame({std::make_shared<const std::string>(std::string(100, '\x02')),
                               std::make_shared<const std::string>(std::string(100, '\x03'))});
  });
  auto got = wait_data(sfu, "_data_track", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value("hex", "").substr(0, 2), "02");
  EXPECT_EQ(got[1].value("hex", "").substr(0, 2), "03");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(data_events(sfu, "_data_track").size(), 2u);
  EXPECT_FALSE(
      find("evicted oldest queued data-track frame (1 packets / 100 total bytes) in favor of newer 2-packet frame",
           mark)
          .empty());
}

TEST_F(DataFixture, TheDataTrackBridgePublishesSendsFramesAndStopsTheManagerAtTheRoomsClose) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  connect_with_channels(sfu, options());
  auto manager = std::make_shared<signal::LocalDataTrackManager>();
  async::CancelToken room_close;
  async::TaskGroup room(rt_->executor());
  room.spawn("data_track_send_task",
             data_track_send_task(
                 engine_, manager->output(),
                 [manager](signal::LocalDataTrackInput in) { return manager->send_input(std::move(in)); }, room_close));
  signal::PublishRequest publish;
  publish.handle = 1;
  publish.name = "telemetry";
  ASSERT_TRUE(manager->publish(publish));
  auto request = sfu.wait_for([](const Json& e) {
    return e.value("event", "") == "request" && e.value("kind", "") == "publish_data_track_request";
  });
  ASSERT_FALSE(request.is_null());
  EXPECT_EQ(request["body"].value("name", ""), "telemetry");
  EXPECT_EQ(request["body"].value("pub_handle", 0), 1);

  // The server's answer reaches the manager through the room client.
  Json info{{"pub_handle", 1}, {"sid", "DTR_9"}, {"name", "telemetry"}};
  Json response{{"publish_data_track_response", {{"info", info}}}};
  sfu.command({{"cmd", "send"}, {"response", response}});
  auto answer = next_event<events::LocalDataTrackInput>();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(manager->send_input(std::move(answer->item)));
  ASSERT_TRUE(manager->publication(1));
  signal::DataTrackFrame frame;
  frame.packets = {std::make_shared<const std::string>(std::string(40, '\x07'))};
  ASSERT_TRUE(manager->push_frame(1, frame));
  auto got = wait_data(sfu, "_data_track", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value("hex", "").substr(0, 2), "07");

  room_close.cancel();
  run(room.close(5s));
  EXPECT_FALSE(manager->send_input(signal::StopInput{}));
}

TEST_F(DataFixture, PacketsFromTheServerBecomeTheirEvents) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  connect_with_channels(sfu, options());
  auto send = [](Json packet, std::string label = "_reliable", std::string pc = "publisher") {
    return Json{{"cmd", "send_data"}, {"label", label}, {"pc", pc}, {"packet", std::move(packet)}};
  };
  auto payload = base64("hello");

  // A user packet's sender: the outer sid when valid, else its own.
  struct SidCase {
    Json packet;
    std::optional<std::string> sid;
  };
  for (auto& c : std::vector<SidCase>{
           {{{"participant_sid", "PA_a"},
             {"participant_identity", "alice"},
             {"user", {{"payload", payload}, {"topic", "t"}}}},
            "PA_a"},
           {{{"participant_sid", "xyz"}, {"user", {{"participant_sid", "PA_b"}, {"payload", payload}}}}, "PA_b"},
           {{{"participant_sid", "PA"}, {"user", {{"participant_sid", "nope"}, {"payload", payload}}}},
            std::nullopt}}) {
    auto got = events_for(sfu, send(c.packet));
    ASSERT_EQ(got.size(), 1u) << c.packet.dump();
    auto* d = std::get_if<events::Data>(&got[0]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->participant_sid, c.sid);
    EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "hello");
    EXPECT_EQ(d->kind, DataPacketKind::Reliable);
  }

  auto one = [&](Json packet, std::string label = "_reliable", std::string pc = "publisher") {
    auto got = events_for(sfu, send(std::move(packet), label, pc));
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? EngineEvent{events::Disconnected{}} : std::move(got[0]);
  };
  {
    auto e = one({{"participant_identity", "bob"}, {"chat_message", {{"id", "c1"}, {"message", "hi"}}}});
    auto* c = std::get_if<events::ChatMessage>(&e);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->participant_identity, "bob");
    EXPECT_EQ(c->message->message(), "hi");
  }
  {
    auto e = one({{"transcription",
                   {{"transcribed_participant_identity", "carol"},
                    {"track_id", "TR_t"},
                    {"segments", {{{"id", "s1"}, {"text", "a"}}, {{"id", "s2"}, {"text", "b"}}}}}}});
    auto* t = std::get_if<events::Transcription>(&e);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->participant_identity, "carol");
    EXPECT_EQ(t->track_sid, "TR_t");
    EXPECT_EQ(t->segments.size(), 2u);
  }
  for (std::string digit : {"5", ""}) {
    auto e = one({{"participant_identity", "sip"}, {"sip_dtmf", {{"code", 5}, {"digit", digit}}}});
    auto* d = std::get_if<events::SipDTMF>(&e);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->code, 5u);
    EXPECT_EQ(d->digit.has_value(), !digit.empty());
  }
  {
    auto e = one({{"participant_identity", "dan"},
                  {"rpc_request",
                   {{"id", "q1"}, {"method", "m"}, {"payload", "p"}, {"response_timeout_ms", 2500}, {"version", 1}}}});
    auto* r = std::get_if<events::RpcRequest>(&e);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->caller_identity, "dan");
    EXPECT_EQ(r->response_timeout, 2500ms);
    EXPECT_EQ(r->version, 1u);
  }
  {
    auto e = one({{"rpc_ack", {{"request_id", "q1"}}}});
    ASSERT_TRUE(std::holds_alternative<events::RpcAck>(e));
  }
  struct RpcCase {
    Json response;
    std::optional<std::string> payload;
    std::optional<std::string> error;
  };
  for (auto& c :
       std::vector<RpcCase>{{{{"request_id", "q"}, {"payload", "ok"}}, "ok", std::nullopt},
                            {{{"request_id", "q"}, {"error", {{"code", 7}, {"message", "bad"}}}}, std::nullopt, "bad"},
                            {{{"request_id", "q"}}, std::nullopt, "RPC response carried no value"},
                            {{{"request_id", "q"}, {"compressed_payload", base64("zz")}},
                             std::nullopt,
                             "Compressed RPC responses are not supported"}}) {
    auto e = one({{"rpc_response", c.response}});
    auto* r = std::get_if<events::RpcResponse>(&e);
    ASSERT_TRUE(r) << c.response.dump();
    EXPECT_EQ(r->payload, c.payload);
    EXPECT_EQ(r->error ? std::optional<std::string>(r->error->message()) : std::nullopt, c.error);
    if (r->error && !c.response.contains("error")) {
      EXPECT_EQ(r->error->code(), 1500u);
    }
  }
  {
    auto e = one({{"participant_identity", "eve"}, {"stream_header", {{"stream_id", "S"}}}});
    ASSERT_TRUE(std::holds_alternative<events::DataStreamHeader>(e));
    e = one({{"participant_identity", "eve"}, {"stream_chunk", {{"stream_id", "S"}}}});
    ASSERT_TRUE(std::holds_alternative<events::DataStreamChunk>(e));
    e = one({{"participant_identity", "eve"}, {"stream_trailer", {{"stream_id", "S"}}}});
    ASSERT_TRUE(std::holds_alternative<events::DataStreamTrailer>(e));
  }
  // Speaker updates, metrics and packets without value are not reported.
  for (Json quiet :
       {Json{{"speaker", {{"speakers", Json::array()}}}}, Json{{"metrics", base64("m")}}, Json::object()}) {
    EXPECT_TRUE(events_for(sfu, send(quiet)).empty()) << quiet.dump();
  }
  // Text, undecodable bytes: logged, and the next packet is still handled.
  auto mark = log_now();
  EXPECT_TRUE(events_for(sfu, {{"cmd", "send_data"}, {"label", "_reliable"}, {"text", "plain"}}).empty());
  EXPECT_TRUE(events_for(sfu, {{"cmd", "send_data"}, {"label", "_reliable"}, {"raw", base64("\xff\xff\xff")}}).empty());
  EXPECT_FALSE(find("failed to handle rtc event: internal error: text messages aren't supported", mark).empty());
  EXPECT_FALSE(find("failed to handle rtc event: internal error: failed to decode data packet: ", mark).empty());
  // The channels the server opened carry packets too.
  auto e = one({{"participant_sid", "PA_s"}, {"user", {{"payload", payload}}}}, "_reliable", "subscriber");
  auto* d = std::get_if<events::Data>(&e);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, DataPacketKind::Reliable);
}

TEST_F(DataFixture, RepeatedReliablePacketsOfASenderAreDroppedLossyOnesAreNot) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  auto o = options();
  o.wall_clock = [offset] { return std::chrono::system_clock::now() + std::chrono::seconds(offset->load()); };
  connect_with_channels(sfu, o);
  auto sent = [&](std::string label, std::string sid, std::vector<int> seqs) {
    std::vector<int> kept;
    for (int seq : seqs) {
      Json packet{{"participant_sid", sid}, {"sequence", seq}, {"user", {{"topic", std::to_string(seq)}}}};
      for (auto& e : events_for(sfu, {{"cmd", "send_data"}, {"label", label}, {"packet", packet}})) {
        if (auto* d = std::get_if<events::Data>(&e)) kept.push_back(std::stoi(d->topic.value_or("-1")));
      }
    }
    return kept;
  };
  auto mark = log_now();
  EXPECT_EQ(sent("_reliable", "PA_x", {1, 2, 2, 3, 1}), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(find("Ignoring duplicate/out-of-order reliable data message", mark).size(), 2u);
  {
    // "_lossy" is unordered: all five arrive, in whatever order.
    for (int seq : {1, 2, 2, 3, 1}) {
      Json packet{{"participant_sid", "PA_y"}, {"sequence", seq}, {"user", {{"topic", std::to_string(seq)}}}};
      sfu.command({{"cmd", "send_data"}, {"label", "_lossy"}, {"packet", packet}});
    }
    std::vector<int> kept;
    for (int i = 0; i < 5; ++i) {
      auto d = next_event<events::Data>();
      ASSERT_TRUE(d);
      kept.push_back(std::stoi(d->topic.value_or("-1")));
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<int>{1, 1, 2, 2, 3}));
  }
  // Sequence 0 and an empty sid are never recorded.
  EXPECT_EQ(sent("_reliable", "PA_z", {0, 0}), (std::vector<int>{0, 0}));
  EXPECT_EQ(sent("_reliable", "", {4, 4}), (std::vector<int>{4, 4}));
  // A sender silent past the 30 s may start again at 1.
  *offset = 31;
  EXPECT_EQ(sent("_reliable", "PA_x", {1}), (std::vector<int>{1}));
  // A clock set back: nothing recorded, the packet still reported.
  *offset = -3600;
  auto anomaly = log_now();
  EXPECT_EQ(sent("_reliable", "PA_w", {7, 7}), (std::vector<int>{7, 7}));
  EXPECT_FALSE(find("System clock anomaly detected", anomaly).empty());
}

TEST_F(DataFixture, EncryptedPacketsTravelThroughTheCryptorBothWays) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  auto cryptor = std::make_shared<FakeCryptor>();
  connect_with_channels(sfu, options(), cryptor);
  livekit::DataPacket chat;
  chat.mutable_chat_message()->set_message("secret chat");
  ASSERT_TRUE(publish(chat, DataPacketKind::Reliable));
  livekit::DataPacket transcription;
  transcription.mutable_transcription()->set_track_id("TR_1");
  ASSERT_TRUE(publish(transcription, DataPacketKind::Reliable));
  auto seen = wait_data(sfu, "_reliable", 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["packet"].value("value", ""), "encrypted_packet");
  EXPECT_EQ(seen[1]["packet"].value("value", ""), "transcription");

  cryptor->fail_encrypt = true;
  auto refused = publish(chat, DataPacketKind::Reliable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "internal error: Failed to encrypt data packet: Encryption failed: key ratchet pending");
  cryptor->fail_encrypt = false;

  // What the SFU sends: a value inside an encrypted payload, scrambled as
  // the cryptor would. Built here: the SFU's encoder refuses an encryption
  // type it does not know.
  auto encrypted = [](const livekit::EncryptedPacketPayload& inner, int type) {
    std::string scrambled;
    for (char c : inner.SerializeAsString()) scrambled += char(std::uint8_t(c) ^ std::uint8_t(0x5a + 3));
    livekit::DataPacket packet;
    packet.set_participant_identity("fay");
    auto* enc = packet.mutable_encrypted_packet();
    enc->set_encryption_type(static_cast<livekit::Encryption::Type>(type));
    enc->set_iv("iv");
    enc->set_key_index(3);
    enc->set_encrypted_value(scrambled);
    return Json{{"cmd", "send_data"}, {"label", "_reliable"}, {"raw", base64(packet.SerializeAsString())}};
  };
  livekit::EncryptedPacketPayload chat_in;
  chat_in.mutable_chat_message()->set_message("from afar");
  auto got = events_for(sfu, encrypted(chat_in, 1));
  ASSERT_EQ(got.size(), 1u);
  auto* c = std::get_if<events::ChatMessage>(&got[0]);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->message->message(), "from afar");
  EXPECT_EQ(c->participant_identity, "fay");
  // A type past the known ones counts as none.
  livekit::EncryptedPacketPayload user_in;
  user_in.mutable_user()->set_payload("u");
  for (auto [type, reported] : {std::pair{1, 1}, std::pair{2, 2}, std::pair{7, 0}}) {
    auto e = events_for(sfu, encrypted(user_in, type));
    ASSERT_EQ(e.size(), 1u);
    auto* d = std::get_if<events::Data>(&e[0]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->encryption_type, reported) << type;
  }
  cryptor->fail_decrypt = true;
  auto mark = log_now();
  EXPECT_TRUE(events_for(sfu, encrypted(chat_in, 1)).empty());
  EXPECT_FALSE(find("Failed to decrypt data packet from fay", mark).empty());
}

TEST_F(DataFixture, EncryptedPacketsWithoutACryptorAreDropped) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  connect_with_channels(sfu, options());
  auto mark = log_now();
  Json packet{{"participant_identity", "fay"},
              {"encrypted_packet", {{"encryption_type", 1}, {"encrypted_value", base64("x")}}}};
  EXPECT_TRUE(events_for(sfu, {{"cmd", "send_data"}, {"label", "_reliable"}, {"packet", packet}}).empty());
  EXPECT_FALSE(find("Received encrypted data packet but E2EE is not enabled", mark).empty());
}

}  // namespace
}  // namespace tl::engine::test
