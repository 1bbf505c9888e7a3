// Our WebRTC layer against Google's WebRTC (the Node peer), on loopback only.

#include <glib-object.h>
#include <gtest/gtest.h>

#include <numeric>

#include "session_fixture.hpp"
#include "support/child_process.hpp"

namespace {

using namespace tl::rtc;
using tl::test::EventPump;
using tl::test::Inbox;
using tl::test::Wired;
using namespace std::chrono_literals;

class PeerConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = tl::test::node_packages_missing(); !why.empty()) FAIL() << why;
    tl::test::enter_loopback_namespace();
    auto f = PeerConnectionFactory::create();
    ASSERT_TRUE(f) << f.error().full();
    factory_ = *f;
  }
  static void TearDownTestSuite() { factory_.reset(); }
  static std::shared_ptr<PeerConnectionFactory> factory_;
};
std::shared_ptr<PeerConnectionFactory> PeerConnectionTest::factory_;

// The three publisher channels, their events read into inboxes. `on_sent`
// sees every sent-byte report (label, bytes) as it is read.
struct Channels {
  using SentHook = std::function<void(const std::string&, std::uint64_t)>;

  std::shared_ptr<DataChannel> reliable, lossy, data_track;
  Inbox<std::pair<std::string, std::string>> received;  // label, text
  Inbox<std::pair<std::string, DataChannelState>> states;
  SentHook on_sent;
  // Last, so they stop before what they fill.
  std::vector<std::unique_ptr<EventPump<DataChannelEvent>>> pumps;

  explicit Channels(PeerConnection& pc, SentHook sent = {}) : on_sent(std::move(sent)) {
    reliable = pc.create_data_channel("_reliable", {}).value();
    DataChannelInit unordered;
    unordered.ordered = false;
    unordered.max_retransmits = 0;
    lossy = pc.create_data_channel("_lossy", unordered).value();
    data_track = pc.create_data_channel("_data_track", unordered).value();
    for (auto* dc : {&reliable, &lossy, &data_track}) {
      std::string label = (*dc)->label();
      pumps.push_back(std::make_unique<EventPump<DataChannelEvent>>(
          (*dc)->events(), [this, label](DataChannelEvent e) { take(label, std::move(e)); }));
    }
  }

  void take(const std::string& label, DataChannelEvent e) {
    if (auto* m = std::get_if<DataChannelMessage>(&e)) {
      received.push({label, std::string(m->data.begin(), m->data.end())});
    } else if (auto* s = std::get_if<DataChannelState>(&e)) {
      states.push({label, *s});
    } else if (auto* sent = std::get_if<DataChannelSent>(&e); sent && on_sent) {
      on_sent(label, sent->bytes);
    }
  }
};

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(PeerConnectionTest, PublishesThreeChannelsAndAToneThePeerDecodes) {
  Wired w(*factory_, {});
  ASSERT_TRUE(w.ready()) << w.dump();
  Channels ch(w.pc());
  auto source = AudioSource::create(48000, 1);
  auto track = factory_->create_audio_track(create_random_uuid(), source);
  RtpTransceiverInit init;
  init.direction = RtpTransceiverDirection::SendOnly;
  init.stream_ids = {"stream-1"};
  init.send_encodings = {{48000}};
  ASSERT_TRUE(w.pc().add_transceiver(track, init));
  tl::test::ToneFeeder feeder(source, 440);

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.negotiate_our_offer());
  EXPECT_NE(w.local_sdp().find(" opus/48000/2"), std::string::npos);
  EXPECT_NE(w.local_sdp().find("a=max-message-size:262144"), std::string::npos);
  ASSERT_TRUE(w.wait_connected()) << w.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(w.pc().connection_state(), PeerConnectionState::Connected);
  EXPECT_EQ(w.pc().signaling_state(), SignalingState::Stable);
  EXPECT_EQ(w.refused_candidates(), 0);

  // Our candidates name the bundled section by mid as well as by index.
  auto first = w.candidates().wait([](auto&) { return true; }, 1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sdp_mid, "audio0");
  EXPECT_EQ(first->sdp_mline_index, 0);
  EXPECT_EQ(first->candidate.rfind("candidate:", 0), 0u);
  for (auto& c : w.candidates().snapshot()) {
    EXPECT_EQ(c.candidate.find(" UDP "), std::string::npos) << c.candidate;
    EXPECT_EQ(c.candidate.find(" TCP "), std::string::npos) << c.candidate;
    EXPECT_FALSE(c.candidate.empty());
  }

  // The peer sees our track under our id and stream.
  auto t = w.peer().wait_event("track");
  ASSERT_TRUE(t) << w.dump();
  EXPECT_EQ((*t)["id"], track->id());
  EXPECT_EQ((*t)["streams"], nlohmann::json::array({"stream-1"}));

  // Three channels with the settings we asked for.
  for (std::string label : {"_reliable", "_lossy", "_data_track"}) {
    auto open = w.peer().wait([&](auto& j) { return j["ev"] == "dc_open" && j["label"] == label; }, 5s);
    ASSERT_TRUE(open) << label << "\n" << w.dump();
    EXPECT_EQ((*open)["ordered"], label == "_reliable");
    if (label != "_reliable") {
      EXPECT_EQ((*open)["maxRetransmits"], 0);
    }
    EXPECT_EQ((*open)["maxMessageSize"], 262144);
  }

  // Binary messages both ways on every channel (the peer echoes them).
  for (auto* dc : {&ch.reliable, &ch.lossy, &ch.data_track}) {
    std::string label = (*dc)->label();
    ASSERT_TRUE(ch.states.wait([&](auto& p) { return p.first == label && p.second == DataChannelState::Open; }, 5s))
        << label;
    ASSERT_TRUE((*dc)->send(bytes("hi " + label), true));
    auto got = w.peer().wait([&](auto& j) { return j["ev"] == "message" && j["label"] == label; }, 5s);
    ASSERT_TRUE(got) << label;
    EXPECT_EQ((*got)["binary"], true);
    auto echo = ch.received.wait([&](auto& p) { return p.first == label; }, 5s);
    ASSERT_TRUE(echo) << label;
    EXPECT_EQ(echo->second, "echo:hi " + label);
  }

  // The tone arrives and is 440 Hz within 2 %.
  ASSERT_TRUE(w.peer().wait_event("first_audio", 5s)) << "no audio reached the peer\n" << w.dump();
  w.peer().send({{"cmd", "measure"}, {"ms", 1000}});
  auto audio = w.peer().wait_event("audio", 5s);
  ASSERT_TRUE(audio);
  EXPECT_GT((*audio)["frames"].get<int>(), 50);
  EXPECT_NEAR((*audio)["freq"].get<double>(), 440.0, 8.8);
}

TEST_F(PeerConnectionTest, MessageLimitIs256KiBBothWaysAndLargerSendsAreRefused) {
  std::atomic<std::uint64_t> reported{0};
  std::atomic<bool> overrun{false};
  std::atomic<std::uint64_t> handed{0};
  Wired w(*factory_, {});  // closed first, before the counters go
  ASSERT_TRUE(w.ready());
  Channels ch(w.pc(), [&](const std::string& label, std::uint64_t sent) {
    if (label != "_reliable") return;
    reported += sent;
    if (reported > handed) overrun = true;
  });
  ASSERT_TRUE(w.negotiate_our_offer());
  ASSERT_TRUE(w.wait_connected()) << w.dump();
  ASSERT_TRUE(ch.states.wait([](auto& p) { return p.first == "_reliable" && p.second == DataChannelState::Open; }, 5s));
  EXPECT_EQ(ch.reliable->max_message_size(), 262144u);

  std::vector<std::uint8_t> big(262144, 1);
  handed += big.size();
  ASSERT_TRUE(ch.reliable->send(big));
  auto got = w.peer().wait([](auto& j) { return j["ev"] == "message" && j["size"] == 262144; }, 5s);
  ASSERT_TRUE(got) << w.dump();

  big.push_back(2);
  auto refused = ch.reliable->send(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to send data, dc not open? send buffer is full ?");
  EXPECT_NE(refused.error().full().find("exceeds"), std::string::npos);

  // Sent reports add up to exactly what was handed over, never more.
  for (int i = 0; i < 20; ++i) {
    std::vector<std::uint8_t> m(16384, std::uint8_t(i));
    handed += m.size();
    ASSERT_TRUE(ch.reliable->send(m));
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (reported < handed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(reported.load(), handed.load());
  EXPECT_FALSE(overrun);
}

TEST_F(PeerConnectionTest, AnswersThePeersOfferAndDecodesItsAudio) {
  std::mutex m;
  std::vector<std::int16_t> samples;
  Inbox<std::string> msgs;
  Wired w(*factory_, {});  // closed first, before what its audio sink fills
  ASSERT_TRUE(w.ready());
  ASSERT_TRUE(w.negotiate_peer_offer({{"cmd", "make_offer"}, {"tone", 660}, {"channel", "_reliable"}}));
  ASSERT_TRUE(w.wait_connected()) << w.dump();

  auto ev = w.tracks().wait([](auto&) { return true; }, 5s);
  ASSERT_TRUE(ev) << "no remote track";
  ev->track->set_audio_sink([&](std::span<const std::int16_t> s, std::uint32_t, std::uint32_t) {
    std::lock_guard lock(m);
    if (samples.size() < 48000 * 3) samples.insert(samples.end(), s.begin(), s.end());
  });
  EXPECT_EQ(ev->track->kind(), MediaKind::Audio);
  ASSERT_TRUE(ev->transceiver);
  EXPECT_TRUE(ev->transceiver->mid().has_value());

  auto dc = w.remote_channels().wait([](auto&) { return true; }, 5s);
  ASSERT_TRUE(dc);
  EXPECT_EQ((*dc)->label(), "_reliable");
  EventPump<DataChannelEvent> dc_events((*dc)->events(), [&](DataChannelEvent e) {
    if (auto* m = std::get_if<DataChannelMessage>(&e)) msgs.push(std::string(m->data.begin(), m->data.end()));
  });
  EXPECT_EQ((*dc)->state(), DataChannelState::Open);
  ASSERT_TRUE((*dc)->send(bytes("ping")));
  EXPECT_TRUE(msgs.wait([](auto& s) { return s == "echo:ping"; }, 5s));

  // Decoded remote audio: 660 Hz within 2 %, or the test fails after 5 s.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(m);
      if (samples.size() >= 48000 * 2) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(m);
  ASSERT_GE(samples.size(), 48000u * 2) << "remote audio did not arrive";
  std::vector<std::int16_t> tail(samples.end() - 48000, samples.end());
  EXPECT_NEAR(tl::test::tone_frequency(tail, 48000), 660.0, 13.2);
}

TEST_F(PeerConnectionTest, AddsAndMutesATrackWhileConnected) {
  Wired w(*factory_, {});
  ASSERT_TRUE(w.ready());
  Channels ch(w.pc());
  ASSERT_TRUE(w.negotiate_our_offer());
  ASSERT_TRUE(w.wait_connected()) << w.dump();

  // A capture format other than the encoder's: 44.1 kHz stereo.
  auto source = AudioSource::create(44100, 2);
  auto track = factory_->create_audio_track(create_random_uuid(), source);
  RtpTransceiverInit init;
  init.direction = RtpTransceiverDirection::SendOnly;
  init.stream_ids = {"late"};
  auto trans = w.pc().add_transceiver(track, init);
  ASSERT_TRUE(trans);
  tl::test::ToneFeeder feeder(source, 440);
  ASSERT_TRUE(w.negotiate_our_offer());
  auto t = w.peer().wait_event("track", 5s);
  ASSERT_TRUE(t) << w.dump();
  EXPECT_EQ((*t)["id"], track->id());
  ASSERT_TRUE(w.peer().wait_event("first_audio", 5s)) << "no audio after renegotiation\n" << w.dump();
  w.peer().send({{"cmd", "measure"}, {"ms", 600}});
  auto loud = w.peer().wait_event("audio", 5s);
  ASSERT_TRUE(loud);
  EXPECT_NEAR((*loud)["freq"].get<double>(), 440.0, 8.8);

  // Muted: the track keeps flowing, but as silence.
  track->set_enabled(false);
  std::this_thread::sleep_for(300ms);  // let audio already in flight drain
  w.peer().send({{"cmd", "measure"}, {"ms", 600}});
  auto quiet = w.peer().wait_event("audio", 5s);
  ASSERT_TRUE(quiet);
  EXPECT_GT((*quiet)["frames"].get<int>(), 10);
  EXPECT_LT((*quiet)["rms"].get<double>(), 50.0);

  // Switched off: renegotiated as inactive.
  ASSERT_TRUE(w.pc().remove_track(*trans));
  ASSERT_TRUE(w.negotiate_our_offer());
  w.peer().send({{"cmd", "stats"}});
  auto stats = w.peer().wait_event("stats", 5s);
  ASSERT_TRUE(stats);
  bool inactive = false;
  for (auto& tr : (*stats)["transceivers"]) inactive |= tr["currentDirection"] == "inactive";
  EXPECT_TRUE(inactive) << stats->dump();
  EXPECT_EQ(w.pc().connection_state(), PeerConnectionState::Connected);
}

TEST_F(PeerConnectionTest, RelayOnlyGoesThroughTurn) {
  // Credentials with the characters TURN servers like to hand out.
  tl::test::Coturn turn("agent", "p:a/s+s=1");
  ASSERT_TRUE(turn.ready()) << "coturn did not start";
  RtcConfiguration config;
  config.ice_servers = {{{"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"}, "agent", "p:a/s+s=1"}};
  config.ice_transport_type = IceTransportsType::Relay;
  Wired w(*factory_, config);
  ASSERT_TRUE(w.ready());
  Channels ch(w.pc());
  ASSERT_TRUE(w.negotiate_our_offer());
  ASSERT_TRUE(w.wait_connected(15s)) << w.dump();
  auto all = w.candidates().snapshot();
  ASSERT_FALSE(all.empty());
  for (auto& c : all)
    if (!c.candidate.empty()) {
      EXPECT_NE(c.candidate.find(" typ relay"), std::string::npos) << c.candidate;
    }
  ASSERT_TRUE(ch.states.wait([](auto& p) { return p.first == "_reliable" && p.second == DataChannelState::Open; }, 5s));
  ASSERT_TRUE(ch.reliable->send(bytes("via turn")));
  EXPECT_TRUE(ch.received.wait([](auto& p) { return p.second == "echo:via turn"; }, 5s));
}

TEST_F(PeerConnectionTest, GathersWithoutAskingAGatewayToForwardPorts) {
  // libnice's UPnP, on unless turned off, makes a gateway client for every
  // agent as its first host candidate is gathered (a thread searching each
  // network by SSDP multicast); Google's WebRTC asks no gateway for anything.
  // The client's type is registered with the first one made in the process.
  Wired w(*factory_, {});
  ASSERT_TRUE(w.ready());
  Channels ch(w.pc());
  ASSERT_TRUE(w.negotiate_our_offer());
  ASSERT_TRUE(w.wait_connected()) << w.dump();
  ASSERT_FALSE(w.candidates().snapshot().empty());
  EXPECT_EQ(g_type_from_name("GUPnPSimpleIgdThread"), G_TYPE_INVALID);
}

TEST_F(PeerConnectionTest, IceRestartOfferFailsCleanly) {
  auto pc = factory_->create_peer_connection({});
  ASSERT_TRUE(pc);
  ASSERT_TRUE((*pc)->create_data_channel("_reliable", {}));
  OfferOptions opts;
  opts.ice_restart = true;
  auto r = tl::test::await_description([&](auto done) { (*pc)->create_offer(opts, done); });
  EXPECT_FALSE(r);
  auto ok = tl::test::await_description([&](auto done) { (*pc)->create_offer({}, done); });
  EXPECT_TRUE(ok) << ok.error().full();
}

TEST_F(PeerConnectionTest, ChannelRefusesSendsUntilOpenAndReportsCloseOnce) {
  Wired w(*factory_, {});
  ASSERT_TRUE(w.ready());
  Channels ch(w.pc());
  EXPECT_EQ(ch.reliable->state(), DataChannelState::Connecting);
  auto early = ch.reliable->send(bytes("too early"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "failed to send data, dc not open? send buffer is full ?");
  EXPECT_EQ(ch.reliable->label(), "_reliable");
  EXPECT_TRUE(ch.reliable->ordered());
  EXPECT_FALSE(ch.reliable->max_retransmits());
  EXPECT_FALSE(ch.lossy->ordered());
  EXPECT_EQ(ch.lossy->max_retransmits(), 0);

  ASSERT_TRUE(w.negotiate_our_offer());
  ASSERT_TRUE(w.wait_connected()) << w.dump();
  ASSERT_TRUE(ch.states.wait([](auto& p) { return p.first == "_lossy" && p.second == DataChannelState::Open; }, 5s));
  ch.lossy->close();
  EXPECT_TRUE(ch.states.wait([](auto& p) { return p.first == "_lossy" && p.second == DataChannelState::Closed; }, 5s));
  EXPECT_FALSE(
      ch.states.wait([](auto& p) { return p.first == "_lossy" && p.second == DataChannelState::Closed; }, 200ms));
  EXPECT_FALSE(ch.lossy->send(bytes("after close")));
  // The other channels stay up.
  ASSERT_TRUE(ch.reliable->send(bytes("still here")));
  EXPECT_TRUE(ch.received.wait([](auto& p) { return p.second == "echo:still here"; }, 5s));
}

TEST_F(PeerConnectionTest, ClosingWhileMessagesStillArriveEndsCleanly) {
  // The peer keeps sending while we close and let go of everything: GStreamer's
  // threads go on delivering into queues whose readers are leaving, and touch
  // nothing freed (the sanitizer build checks this).
  for (int round = 0; round < 3; ++round) {
    Wired w(*factory_, {});
    ASSERT_TRUE(w.ready());
    auto ch = std::make_unique<Channels>(w.pc());
    ASSERT_TRUE(w.negotiate_our_offer());
    ASSERT_TRUE(w.wait_connected()) << w.dump();
    ASSERT_TRUE(w.peer().wait([](auto& j) { return j["ev"] == "dc_open" && j["label"] == "_reliable"; }, 5s));
    for (int i = 0; i < 300; ++i) w.peer().send({{"cmd", "send"}, {"label", "_reliable"}, {"size", 4096}});
    ASSERT_TRUE(ch->received.wait([](auto& p) { return p.first == "_reliable"; }, 5s)) << "round " << round;

    // A reader that outlives the connection and the channel's handle.
    auto kept = ch->reliable->events();
    w.pc().close();
    ch.reset();
    // It reads what was queued, then the end: the channel is gone, not leaked.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      auto e = kept.recv_blocking_until(deadline);
      ended = !e && e.error() == tl::async::RecvError::closed;
    }
    EXPECT_TRUE(ended) << "round " << round;
  }
}

TEST_F(PeerConnectionTest, EveryOperationCompletesOnceEvenWhenClosedMidway) {
  // Operations handed to webrtcbin right before a close still complete, so
  // an owner waiting on them is never left hanging.
  for (int i = 0; i < 20; ++i) {
    auto pc = factory_->create_peer_connection({});
    ASSERT_TRUE(pc);
    ASSERT_TRUE((*pc)->create_data_channel("_reliable", {}));
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto p = std::make_shared<std::promise<void>>();
    (*pc)->create_offer({}, [calls, p](tl::Result<SessionDescription>) {
      if (++*calls == 1) p->set_value();
    });
    (*pc)->close();
    pc->reset();
    ASSERT_EQ(p->get_future().wait_for(5s), std::future_status::ready) << "round " << i;
    EXPECT_EQ(calls->load(), 1);
  }
}

TEST_F(PeerConnectionTest, TransceiversKeepTheirKindDirectionAndHandle) {
  auto pc = factory_->create_peer_connection({});
  ASSERT_TRUE(pc);
  auto audio = (*pc)->add_transceiver(MediaKind::Audio, {RtpTransceiverDirection::RecvOnly, {}, {}, false});
  auto video = (*pc)->add_transceiver(MediaKind::Video, {RtpTransceiverDirection::RecvOnly, {}, {}, false});
  ASSERT_TRUE(audio && video);
  for (int round = 0; round < 3; ++round) {
    auto all = (*pc)->transceivers();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], *audio);  // the same handle every time
    EXPECT_EQ(all[1]->media_type(), MediaKind::Video);
  }
  EXPECT_EQ((*audio)->direction(), RtpTransceiverDirection::RecvOnly);
  EXPECT_FALSE((*audio)->mid());
  ASSERT_TRUE((*audio)->set_direction(RtpTransceiverDirection::Inactive));
  EXPECT_EQ((*audio)->direction(), RtpTransceiverDirection::Inactive);
  EXPECT_FALSE((*video)->stop());
  // Asking to receive audio when an audio transceiver exists adds none.
  OfferOptions opts;
  opts.offer_to_receive_audio = true;
  auto offer = tl::test::await_description([&](auto done) { (*pc)->create_offer(opts, done); });
  ASSERT_TRUE(offer) << offer.error().full();
  EXPECT_EQ((*pc)->transceivers().size(), 2u);
  EXPECT_NE(offer->sdp.find("m=video"), std::string::npos);
}

TEST_F(PeerConnectionTest, ClosedPeerConnectionRefusesWork) {
  auto pc = factory_->create_peer_connection({});
  ASSERT_TRUE(pc);
  (*pc)->close();
  EXPECT_EQ((*pc)->connection_state(), PeerConnectionState::Closed);
  EXPECT_EQ((*pc)->signaling_state(), SignalingState::Closed);
  EXPECT_FALSE((*pc)->create_data_channel("x", {}));
  auto r = tl::test::await_description([&](auto done) { (*pc)->create_offer({}, done); });
  EXPECT_FALSE(r);
}

}  // namespace

namespace {
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
// The thread count once threads that are ending have ended: unchanged for a
// while, or whatever it is after 10 s.
std::size_t settled_thread_count() {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::size_t last = thread_count();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline && std::chrono::steady_clock::now() - since < 500ms) {
    std::this_thread::sleep_for(50ms);
    if (std::size_t now = thread_count(); now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    }
  }
  return last;
}
}  // namespace

TEST_F(PeerConnectionTest, PeerClosedChannelsEndOnceAndClosedSessionsLeaveNoThreadsBehind) {
  // In every session the peer closes a channel of ours: it is reported closed
  // once, the other channels go on, and the closed session lets go of all it
  // had. A session used to leave webrtcbin's ICE agent thread and its UPnP
  // thread behind, two threads for ever per session.
  auto session = [&](int round) {
    Wired w(*factory_, {});
    ASSERT_TRUE(w.ready());
    Channels ch(w.pc());
    ASSERT_TRUE(w.negotiate_our_offer());
    ASSERT_TRUE(w.wait_connected()) << w.dump();
    ASSERT_TRUE(w.peer().wait([](auto& j) { return j["ev"] == "dc_open" && j["label"] == "_reliable"; }, 5s));
    w.peer().send({{"cmd", "close_channel"}, {"label", "_reliable"}});
    auto closed = [](auto& p) { return p.first == "_reliable" && p.second == DataChannelState::Closed; };
    ASSERT_TRUE(ch.states.wait(closed, 5s)) << "round " << round;
    EXPECT_FALSE(ch.reliable->send(bytes("after close")));
    ASSERT_TRUE(ch.lossy->send(bytes("still here")));
    EXPECT_TRUE(ch.received.wait([](auto& p) { return p.second == "echo:still here"; }, 5s)) << "round " << round;
    EXPECT_FALSE(ch.states.wait(closed, 0ms)) << "round " << round;
  };
  // GStreamer's clock and SCTP threads start with the first session and stay.
  session(0);
  if (HasFatalFailure()) return;
  std::size_t before = settled_thread_count();
  constexpr int kMore = 5;
  for (int round = 1; round <= kMore; ++round) {
    session(round);
    if (HasFatalFailure()) return;
  }
  // A few idle pool threads may come and go; two for each session would not.
  EXPECT_LT(settled_thread_count(), before + kMore);
}
