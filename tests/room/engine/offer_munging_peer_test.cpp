// Rewritten publisher offers as webrtcbin and Google's WebRTC take them.

#include <gtest/gtest.h>

#include "../../platform/rtc/session_fixture.hpp"
#include "room/engine/sdp_munging.hpp"
#include "support/child_process.hpp"

namespace {

using namespace tl::rtc;
using namespace std::chrono_literals;

TEST(OfferMungingWithPeer, StereoAndReceiveOnlyRewritesAreAcceptedByBothEnds) {
  if (auto why = tl::test::node_packages_missing(); !why.empty()) FAIL() << why;
  tl::test::enter_loopback_namespace();
  auto factory = PeerConnectionFactory::create();
  ASSERT_TRUE(factory) << factory.error().full();
  tl::test::Wired w(**factory, {});
  ASSERT_TRUE(w.ready());
  // What a single-peer-connection publisher carries: its channels, receive-only
  // transceivers for the server's media, and the microphone.
  ASSERT_TRUE(w.pc().create_data_channel("_reliable", {}));
  for (auto kind : {MediaKind::Audio, MediaKind::Video})
    ASSERT_TRUE(w.pc().add_transceiver(kind, {RtpTransceiverDirection::RecvOnly, {}, {}, false}));
  auto source = AudioSource::create(48000, 1);
  auto track = (*factory)->create_audio_track(create_random_uuid(), source);
  ASSERT_TRUE(w.pc().add_transceiver(track, {RtpTransceiverDirection::SendOnly, {"s"}, {}, false}));
  tl::test::ToneFeeder feeder(source, 440);

  std::string before;
  ASSERT_TRUE(w.negotiate_our_offer([&](std::string sdp) {
    before = sdp;
    return tl::engine::munge_opus_stereo(tl::engine::munge_inactive_to_recvonly(sdp));
  }));
  EXPECT_EQ(before.find("stereo=1"), std::string::npos);
  EXPECT_NE(w.local_sdp().find(";stereo=1"), std::string::npos) << w.local_sdp();
  ASSERT_TRUE(w.wait_connected()) << w.dump();
  ASSERT_TRUE(w.peer().wait_event("first_audio", 5s)) << "no audio reached the peer\n" << w.dump();
  w.peer().send({{"cmd", "measure"}, {"ms", 600}});
  auto audio = w.peer().wait_event("audio", 5s);
  ASSERT_TRUE(audio);
  EXPECT_NEAR((*audio)["freq"].get<double>(), 440.0, 8.8);
}

}  // namespace
