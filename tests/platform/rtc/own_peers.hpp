#pragma once
// Two of our own peer connections wired to each other on loopback: the test
// adds tracks and cryptors, `connect_pair` runs offer and answer and passes
// candidates across until both ends are connected.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "session_fixture.hpp"
#include "wrtc_peer.hpp"

namespace tl::test {

// Suites of our own peers share one factory, made inside the loopback
// namespace.
class LoopbackFactoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    enter_loopback_namespace();
    factory_ = tl::rtc::PeerConnectionFactory::create().value();
  }
  static void TearDownTestSuite() { factory_.reset(); }
  static inline std::shared_ptr<tl::rtc::PeerConnectionFactory> factory_;
};

struct OwnPeer {
  std::shared_ptr<tl::rtc::PeerConnection> pc;
  Inbox<tl::rtc::IceCandidate> candidates;
  Inbox<tl::rtc::PeerConnectionState> states;
  Inbox<tl::rtc::TrackEvent> tracks;
  std::optional<EventPump<tl::rtc::PeerConnectionEvent>> pump;  // last: stops before what it fills

  explicit OwnPeer(tl::rtc::PeerConnectionFactory& factory) {
    tl::rtc::RtcConfiguration config;
    config.ice_local_addresses = {"127.0.0.1"};
    pc = factory.create_peer_connection(config).value();
    pump.emplace(pc->events(), [this](tl::rtc::PeerConnectionEvent e) {
      if (auto* c = std::get_if<tl::rtc::IceCandidate>(&e)) candidates.push(*c);
      if (auto* s = std::get_if<tl::rtc::PeerConnectionState>(&e)) states.push(*s);
      if (auto* t = std::get_if<tl::rtc::TrackEvent>(&e)) tracks.push(std::move(*t));
    });
  }
  ~OwnPeer() {
    pump.reset();
    pc->close();
  }
};

// `before_media` runs once the answerer has made its answer (webrtcbin makes
// the answerer's transceivers then) and before any media can flow.
inline ::testing::AssertionResult connect_pair(OwnPeer& offerer, OwnPeer& answerer,
                                               const std::function<void()>& before_media = {}) {
  using namespace std::chrono_literals;
  auto offer = await_description([&](auto done) { offerer.pc->create_offer({}, done); });
  if (!offer) return ::testing::AssertionFailure() << "offer: " << offer.error().full();
  if (auto r = await_done([&](auto done) { offerer.pc->set_local_description(*offer, done); }); !r)
    return ::testing::AssertionFailure() << "set offer: " << r.error().full();
  if (auto r = await_done([&](auto done) {
        answerer.pc->set_remote_description({tl::rtc::SdpType::Offer, offerer.pc->local_description()->sdp}, done);
      });
      !r)
    return ::testing::AssertionFailure() << "take offer: " << r.error().full();
  auto answer = await_description([&](auto done) { answerer.pc->create_answer(done); });
  if (!answer) return ::testing::AssertionFailure() << "answer: " << answer.error().full();
  if (before_media) before_media();
  if (auto r = await_done([&](auto done) { answerer.pc->set_local_description(*answer, done); }); !r)
    return ::testing::AssertionFailure() << "set answer: " << r.error().full();
  if (auto r = await_done([&](auto done) {
        offerer.pc->set_remote_description({tl::rtc::SdpType::Answer, answerer.pc->local_description()->sdp}, done);
      });
      !r)
    return ::testing::AssertionFailure() << "take answer: " << r.error().full();

  // Candidates cross once both descriptions are set, until both connect.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool up[2] = {false, false};
  auto any = [](auto&) { return true; };
  auto connected = [](auto s) { return s == tl::rtc::PeerConnectionState::Connected; };
  while (!(up[0] && up[1]) && std::chrono::steady_clock::now() < deadline) {
    while (auto c = offerer.candidates.wait(any, 0ms)) (void)answerer.pc->add_ice_candidate(*c);
    while (auto c = answerer.candidates.wait(any, 0ms)) (void)offerer.pc->add_ice_candidate(*c);
    up[0] = up[0] || offerer.states.wait(connected, 25ms);
    up[1] = up[1] || answerer.states.wait(connected, 25ms);
  }
  if (!(up[0] && up[1])) return ::testing::AssertionFailure() << "not connected within 10 s";
  return ::testing::AssertionSuccess();
}

// A sending audio transceiver on `peer`, fed a tone from the start while the
// feeder lives.
struct ToneTrack {
  std::shared_ptr<tl::rtc::AudioSource> source = tl::rtc::AudioSource::create(48000, 1);
  std::shared_ptr<tl::rtc::RtpTransceiver> transceiver;
  std::optional<ToneFeeder> feeder;

  ToneTrack(tl::rtc::PeerConnectionFactory& factory, OwnPeer& peer, double hz = 440, bool sealed = false) {
    tl::rtc::RtpTransceiverInit init;
    init.direction = tl::rtc::RtpTransceiverDirection::SendOnly;
    init.stream_ids = {"stream"};
    init.sealed_frames = sealed;
    transceiver =
        peer.pc->add_transceiver(factory.create_audio_track(tl::rtc::create_random_uuid(), source), init).value();
    feeder.emplace(source, hz);
  }
};

}  // namespace tl::test
