// A session end to end on loopback: the signalling client joins the test SFU,
// the publisher and subscriber peer connections of the WebRTC layer negotiate
// through it, and the SFU decodes the tone we publish. Runs inside a network
// namespace holding only lo (see CMakeLists.txt).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "platform/rtc/peer_connection_factory.hpp"
#include "platform/signal/signal_client.hpp"
#include "sfu_process.hpp"
#include "support/tone_feeder.hpp"

namespace tl::signal {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kToken = "eyJ.smoke-token.sig";

template <class T>
Result<T> wait_result(const std::function<void(std::function<void(Result<T>)>)>& op) {
  auto p = std::make_shared<std::promise<Result<T>>>();
  auto f = p->get_future();
  op([p](Result<T> r) { p->set_value(std::move(r)); });
  if (f.wait_for(10s) != std::future_status::ready) return tl::fail("timed out");
  return f.get();
}

// One side of the session: a peer connection, the candidates it gathered
// (posted from GStreamer threads) and the remote ones waiting for a remote
// description.
struct Side {
  Side(std::shared_ptr<rtc::PeerConnection> p, livekit::SignalTarget t) : pc(std::move(p)), target(t) {}
  std::shared_ptr<rtc::PeerConnection> pc;
  livekit::SignalTarget target;
  async::Queue<rtc::PeerConnectionEvent>::Receiver events;
  std::vector<rtc::IceCandidate> early_remote;
  bool has_remote = false;

  void watch() { events = pc->events(); }
  // The candidates gathered since the last call; other events are not needed here.
  std::vector<rtc::IceCandidate> take_gathered() {
    std::vector<rtc::IceCandidate> out;
    while (auto e = events.try_recv()) {
      if (auto* c = std::get_if<rtc::IceCandidate>(&*e)) out.push_back(std::move(*c));
    }
    return out;
  }
  void add_remote(rtc::IceCandidate c) {
    if (!has_remote) {
      early_remote.push_back(std::move(c));
      return;
    }
    EXPECT_TRUE(pc->add_ice_candidate(c)) << c.candidate;
  }
  void remote_set() {
    has_remote = true;
    for (auto& c : std::exchange(early_remote, {})) add_remote(std::move(c));
  }
};

TEST(SignalSessionSmoke, JoinNegotiateBothConnectionsAndPublishAToneTheSfuDecodes) {
  auto factory = rtc::PeerConnectionFactory::create();
  ASSERT_TRUE(factory) << factory.error().full();
  test::SfuProcess sfu(kToken);

  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  auto sync = [&](auto aw) { return asio::co_spawn(ctx, std::move(aw), asio::use_future).get(); };
  auto sync_void = [&](asio::awaitable<void> aw) { asio::co_spawn(ctx, std::move(aw), asio::use_future).get(); };

  auto joined = sync(SignalClient::connect(ctx.get_executor(), sfu.url(), kToken, {}));
  ASSERT_TRUE(joined) << joined.error().text();
  auto& client = *joined->client;
  auto& events = joined->events;

  rtc::RtcConfiguration config;
  config.ice_local_addresses = {"127.0.0.1"};
  Side pub{(*factory)->create_peer_connection(config).value(), livekit::PUBLISHER};
  Side sub{(*factory)->create_peer_connection(config).value(), livekit::SUBSCRIBER};
  pub.watch();
  sub.watch();
  ASSERT_TRUE(pub.pc->create_data_channel("_reliable", {}));

  auto source = rtc::AudioSource::create(48000, 1);
  auto track = (*factory)->create_audio_track(rtc::create_random_uuid(), source);
  rtc::RtpTransceiverInit init;
  init.direction = rtc::RtpTransceiverDirection::SendOnly;
  init.stream_ids = {"agent-stream"};
  auto transceiver = pub.pc->add_transceiver(track, init);
  ASSERT_TRUE(transceiver) << transceiver.error().full();
  test::ToneFeeder feeder(source, 440);

  livekit::SignalRequest add_track;
  add_track.mutable_add_track()->set_cid(track->id());
  add_track.mutable_add_track()->set_name("microphone");
  add_track.mutable_add_track()->set_type(livekit::AUDIO);
  add_track.mutable_add_track()->set_source(livekit::MICROPHONE);
  sync_void(client.send(add_track));

  auto offer = wait_result<rtc::SessionDescription>([&](auto done) { pub.pc->create_offer({}, done); });
  ASSERT_TRUE(offer) << offer.error().full();
  ASSERT_TRUE(wait_result<void>([&](auto done) { pub.pc->set_local_description(*offer, done); }));
  livekit::SignalRequest offer_req;
  offer_req.mutable_offer()->set_type("offer");
  offer_req.mutable_offer()->set_sdp(pub.pc->local_description()->sdp);
  sync_void(client.send(offer_req));

  auto next_event = [&]() -> std::optional<SignalEvent> {
    return sync([&]() -> asio::awaitable<std::optional<SignalEvent>> {
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      auto r = co_await (events.recv() || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) co_return std::nullopt;
      co_return std::move(std::get<0>(r));
    }());
  };

  bool published = false;
  Json tone;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (tone.is_null() && std::chrono::steady_clock::now() < deadline) {
    for (Side* side : {&pub, &sub}) {
      for (auto& c : side->take_gathered()) {
        if (c.candidate.empty()) continue;
        livekit::SignalRequest t;
        t.mutable_trickle()->set_candidateinit(
            Json{{"candidate", c.candidate}, {"sdpMid", c.sdp_mid}, {"sdpMLineIndex", c.sdp_mline_index.value_or(0)}}
                .dump());
        t.mutable_trickle()->set_target(side->target);
        sync_void(client.send(t));
      }
    }
    if (auto ev = next_event()) {
      ASSERT_FALSE(std::holds_alternative<SignalClosed>(*ev)) << std::get<SignalClosed>(*ev).reason;
      const auto& msg = std::get<livekit::SignalResponse>(*ev);
      if (msg.has_offer()) {
        ASSERT_TRUE(wait_result<void>([&](auto done) {
          sub.pc->set_remote_description({rtc::SdpType::Offer, msg.offer().sdp()}, done);
        }));
        sub.remote_set();
        auto answer = wait_result<rtc::SessionDescription>([&](auto done) { sub.pc->create_answer(done); });
        ASSERT_TRUE(answer) << answer.error().full();
        ASSERT_TRUE(wait_result<void>([&](auto done) { sub.pc->set_local_description(*answer, done); }));
        livekit::SignalRequest a;
        a.mutable_answer()->set_type("answer");
        a.mutable_answer()->set_sdp(sub.pc->local_description()->sdp);
        a.mutable_answer()->set_id(msg.offer().id());
        sync_void(client.send(a));
      } else if (msg.has_answer()) {
        ASSERT_TRUE(wait_result<void>([&](auto done) {
          pub.pc->set_remote_description({rtc::SdpType::Answer, msg.answer().sdp()}, done);
        }));
        pub.remote_set();
      } else if (msg.has_trickle()) {
        auto j = Json::parse(msg.trickle().candidateinit());
        Side& side = msg.trickle().target() == livekit::SUBSCRIBER ? sub : pub;
        side.add_remote(
            {j["sdpMid"].get<std::string>(), j["sdpMLineIndex"].get<int>(), j["candidate"].get<std::string>()});
      } else if (msg.has_track_published()) {
        EXPECT_EQ(msg.track_published().cid(), track->id());
        EXPECT_EQ(msg.track_published().track().sid().rfind("TR_", 0), 0u);
        published = true;
      }
    }
    tone = sfu.wait_event("tone", 10ms);
  }

  ASSERT_FALSE(tone.is_null()) << "the SFU decoded no audio";
  EXPECT_NEAR(tone["frequency"].get<double>(), 440.0, 440.0 * 0.02);
  EXPECT_TRUE(published);
  EXPECT_EQ(pub.pc->connection_state(), rtc::PeerConnectionState::Connected);
  auto sub_connected = sfu.wait_for([](const Json& e) {
    return e.value("event", "") == "pc_state" && e["pc"] == "subscriber" && e["state"] == "connected";
  });
  EXPECT_FALSE(sub_connected.is_null());

  livekit::SignalRequest leave;
  leave.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
  sync_void(client.send(leave));
  sync_void(client.close());
  EXPECT_FALSE(sfu.wait_event("ws_closed").is_null());
  pub.pc->close();
  sub.pc->close();
  work.reset();
  runner.join();
}

// The SFU's "never completes ICE" mode: it trickles nothing and its
// descriptions carry no candidate, so no pair can ever be checked.
TEST(SignalSessionSmoke, SfuWithoutIceOffersNoCandidates) {
  auto factory = rtc::PeerConnectionFactory::create();
  ASSERT_TRUE(factory) << factory.error().full();
  test::SfuProcess sfu(kToken, Json{{"ice", false}});

  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  auto sync = [&](auto aw) { return asio::co_spawn(ctx, std::move(aw), asio::use_future).get(); };
  auto sync_void = [&](asio::awaitable<void> aw) { asio::co_spawn(ctx, std::move(aw), asio::use_future).get(); };

  auto joined = sync(SignalClient::connect(ctx.get_executor(), sfu.url(), kToken, {}));
  ASSERT_TRUE(joined) << joined.error().text();
  rtc::RtcConfiguration config;
  config.ice_local_addresses = {"127.0.0.1"};
  auto pub = (*factory)->create_peer_connection(config).value();
  ASSERT_TRUE(pub->create_data_channel("_reliable", {}));
  auto offer = wait_result<rtc::SessionDescription>([&](auto done) { pub->create_offer({}, done); });
  ASSERT_TRUE(offer) << offer.error().full();
  ASSERT_TRUE(wait_result<void>([&](auto done) { pub->set_local_description(*offer, done); }));
  livekit::SignalRequest req;
  req.mutable_offer()->set_type("offer");
  req.mutable_offer()->set_sdp(pub->local_description()->sdp);
  sync_void(joined->client->send(req));

  std::optional<livekit::SessionDescription> sub_offer, answer;
  int trickles = 0;
  while (!sub_offer || !answer) {
    auto ev = sync([&]() -> asio::awaitable<std::optional<SignalEvent>> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10s);
      auto r = co_await (joined->events.recv() || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) co_return std::nullopt;
      co_return std::move(std::get<0>(r));
    }());
    ASSERT_TRUE(ev && std::holds_alternative<livekit::SignalResponse>(*ev));
    const auto& msg = std::get<livekit::SignalResponse>(*ev);
    if (msg.has_offer()) sub_offer = msg.offer();
    if (msg.has_answer()) answer = msg.answer();
    if (msg.has_trickle()) ++trickles;
  }
  EXPECT_EQ(sub_offer->sdp().find("a=candidate"), std::string::npos);
  EXPECT_EQ(answer->sdp().find("a=candidate"), std::string::npos);
  EXPECT_EQ(trickles, 0);

  sync_void(joined->client->close());
  pub->close();
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace tl::signal
