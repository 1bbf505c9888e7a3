// A publisher transport around one of our peer connections, negotiating with
// another of ours on loopback: when offers are made, held back and made
// later, and what happens to remote candidates around descriptions.

#include <gtest/gtest.h>

#include "../../platform/rtc/own_peers.hpp"
#include "room/engine/peer_transport.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_thread.hpp"

namespace tl::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tl::test::Inbox;
using tl::test::LogCapture;
using tl::test::OwnPeer;

class PeerTransportTest : public tl::test::LoopbackFactoryTest {
 protected:
  void make(bool munge) {
    transport_ = std::make_shared<PeerTransport>(local_.pc, SignalTarget::Publisher, munge);
    transport_->set_offer_handler([this](const rtc::SessionDescription& offer) { offers_.push(offer); });
  }

  EngineResult<> offer(rtc::OfferOptions options = {}) { return rt_.run(transport_->create_and_send_offer(options)); }
  // A transport without rewrites over a connection with one channel: its
  // first offer, if it made one.
  std::optional<rtc::SessionDescription> first_offer() {
    make(false);
    if (!local_.pc->create_data_channel("_reliable", {}) || !offer()) return std::nullopt;
    return sent();
  }
  // The offer the handler got next, if one comes.
  std::optional<rtc::SessionDescription> sent(std::chrono::milliseconds wait = 5s) {
    return offers_.wait([](const auto&) { return true; }, wait);
  }
  // The remote peer's answer to `offer`; its candidates arrive on remote_.candidates.
  rtc::SessionDescription answer_of(const rtc::SessionDescription& offer) {
    auto taken = tl::test::await_done([&](auto done) { remote_.pc->set_remote_description(offer, done); });
    EXPECT_TRUE(taken) << taken.error().full();
    auto answer = tl::test::await_description([&](auto done) { remote_.pc->create_answer(done); });
    EXPECT_TRUE(answer) << answer.error().full();
    auto set = tl::test::await_done([&](auto done) { remote_.pc->set_local_description(*answer, done); });
    EXPECT_TRUE(set) << set.error().full();
    return *answer;
  }
  EngineResult<> take(rtc::SessionDescription answer) { return rt_.run(transport_->set_remote_description(answer)); }
  EngineResult<> candidate(rtc::IceCandidate c) { return rt_.run(transport_->add_ice_candidate(c)); }

  // A copy of the transport's state, read under its lock.
  PeerTransportState state() {
    return rt_.run([](std::shared_ptr<PeerTransport> t) -> asio::awaitable<PeerTransportState> {
      auto guard = co_await t->state_lock().lock();
      co_return t->state();
    }(transport_));
  }

  // Passes candidates both ways through the transport until both ends are connected.
  bool connect() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto any = [](auto&) { return true; };
    auto up = [](rtc::PeerConnectionState s) { return s == rtc::PeerConnectionState::Connected; };
    bool local_up = false, remote_up = false;
    while (!(local_up && remote_up) && std::chrono::steady_clock::now() < deadline) {
      while (auto c = local_.candidates.wait(any, 0ms)) (void)remote_.pc->add_ice_candidate(*c);
      while (auto c = remote_.candidates.wait(any, 0ms)) EXPECT_TRUE(candidate(*c));
      local_up = local_up || local_.states.wait(up, 25ms);
      remote_up = remote_up || remote_.states.wait(up, 25ms);
    }
    return local_up && remote_up;
  }

  // Every candidate the remote peer gathered for its answer.
  std::vector<rtc::IceCandidate> remote_candidates() {
    std::vector<rtc::IceCandidate> out;
    auto any = [](auto&) { return true; };
    while (auto c = remote_.candidates.wait(any, out.empty() ? 5s : 500ms)) out.push_back(*c);
    return out;
  }

  tl::test::RuntimeThread rt_;
  OwnPeer local_{*factory_};
  OwnPeer remote_{*factory_};
  std::shared_ptr<PeerTransport> transport_;
  Inbox<rtc::SessionDescription> offers_;
};

// Candidates that come before the answer wait for it and are then applied in
// the order they came; one the connection refuses is skipped, not the rest.
TEST_F(PeerTransportTest, CandidatesBeforeTheAnswerAreAppliedAfterItAndARefusedOneSkipsOnlyItself) {
  auto first = first_offer();
  ASSERT_TRUE(first);
  auto answer = answer_of(*first);
  auto remote = remote_candidates();
  ASSERT_FALSE(remote.empty());
  auto mark = LogCapture::installed().mark();
  EXPECT_TRUE(candidate({"nope", std::nullopt, remote.front().candidate}));
  for (const auto& c : remote) EXPECT_TRUE(candidate(c));
  EXPECT_EQ(state().pending_candidates.size(), remote.size() + 1);
  EXPECT_FALSE(local_.pc->current_remote_description());

  ASSERT_TRUE(take(answer));
  EXPECT_TRUE(state().pending_candidates.empty());
  EXPECT_EQ(LogCapture::installed().matching(
                "queued ice candidate not added: ICE candidate names no known media section", mark),
            1u);
  // Our side knows the remote's candidates only through that queue.
  EXPECT_TRUE(connect());
}

// An ICE restart holds remote candidates back even with a remote description
// in place; webrtcbin cannot make that offer, and the next answer releases them.
TEST_F(PeerTransportTest, CandidatesDuringAnIceRestartWaitForTheNextAnswer) {
  auto first = first_offer();
  ASSERT_TRUE(first);
  ASSERT_TRUE(take(answer_of(*first)));
  ASSERT_TRUE(connect());

  rtc::OfferOptions restart;
  restart.ice_restart = true;
  EXPECT_FALSE(local_.pc->can_restart_ice());
  EXPECT_FALSE(offer(restart));
  EXPECT_FALSE(sent(200ms));
  ASSERT_TRUE(state().restarting_ice);
  rtc::IceCandidate late{"", 0, "candidate:9 1 udp 2122260223 127.0.0.1 9 typ host"};
  EXPECT_TRUE(candidate(late));
  EXPECT_EQ(state().pending_candidates.size(), 1u);

  ASSERT_TRUE(offer());
  ASSERT_TRUE(take(answer_of(*sent())));
  auto after = state();
  EXPECT_FALSE(after.restarting_ice);
  EXPECT_TRUE(after.pending_candidates.empty());
}

// A request while an offer is unanswered makes none; the answer makes
// exactly one more.
TEST_F(PeerTransportTest, AnOfferRequestedWhileOneIsUnansweredIsMadeOnceTheAnswerComes) {
  auto first = first_offer();
  ASSERT_TRUE(first);
  ASSERT_TRUE(offer());
  ASSERT_TRUE(offer());
  EXPECT_FALSE(sent(300ms));
  EXPECT_TRUE(state().renegotiate);

  ASSERT_TRUE(take(answer_of(*first)));
  auto second = sent();
  ASSERT_TRUE(second);
  EXPECT_FALSE(sent(300ms));
  EXPECT_FALSE(state().renegotiate);
  ASSERT_TRUE(take(answer_of(*second)));
  EXPECT_TRUE(connect());
}

TEST_F(PeerTransportTest, AnOfferOnAClosedConnectionIsNotMadeAndIsNoFailure) {
  make(false);
  transport_->close();
  auto mark = LogCapture::installed().mark();
  EXPECT_TRUE(offer());
  EXPECT_FALSE(sent(300ms));
  EXPECT_EQ(LogCapture::installed().matching("peer connection is closed, cannot create offer", mark), 1u);
}

// What an offer carries with and without the receive-only and stereo
// rewrites, and when the start bitrate goes into its video section.
TEST_F(PeerTransportTest, OfferRewritesFollowTheFlagAndTheTargetBitrate) {
  struct Case {
    bool munge;
    std::optional<std::uint64_t> target_bps;
    std::optional<int> start_kbps;
  };
  const Case cases[] = {
      {false, std::nullopt, std::nullopt},
      {false, 299999, std::nullopt},
      {false, 300000, 270},
      {true, 2000000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "munge " << c.munge << ", target " << c.target_bps.value_or(0));
    OwnPeer local(*factory_);
    transport_ = std::make_shared<PeerTransport>(local.pc, SignalTarget::Publisher, c.munge);
    transport_->set_offer_handler([this](const rtc::SessionDescription& o) { offers_.push(o); });
    ASSERT_TRUE(
        local.pc->add_transceiver(rtc::MediaKind::Audio, {rtc::RtpTransceiverDirection::Inactive, {}, {}, false}));
    ASSERT_TRUE(
        local.pc->add_transceiver(rtc::MediaKind::Video, {rtc::RtpTransceiverDirection::RecvOnly, {}, {}, false}));
    rt_.run([](std::shared_ptr<PeerTransport> t, std::optional<std::uint64_t> bps) -> asio::awaitable<void> {
      auto guard = co_await t->state_lock().lock();
      t->state().target_bps = bps;
    }(transport_, c.target_bps));
    auto mark = LogCapture::installed().mark();
    ASSERT_TRUE(offer());
    auto made = sent();
    ASSERT_TRUE(made);
    const auto& sdp = made->sdp;
    EXPECT_EQ(sdp.find("a=inactive") != std::string::npos, !c.munge) << sdp;
    EXPECT_EQ(sdp.find("stereo=1") != std::string::npos, c.munge) << sdp;
    auto& log = LogCapture::installed();
    if (c.start_kbps) {
      EXPECT_NE(sdp.find("x-google-start-bitrate=" + std::to_string(*c.start_kbps)), std::string::npos) << sdp;
      EXPECT_EQ(log.matching("Applying x-google-start-bitrate=" + std::to_string(*c.start_kbps) +
                                 " kbps (target_bps=Some(" + std::to_string(*c.target_bps) + "))",
                             mark),
                1u);
      EXPECT_EQ(log.matching("Creating fmtp line for VP8/90000 (pt=96): a=fmtp:96 x-google-start-bitrate=" +
                                 std::to_string(*c.start_kbps),
                             mark),
                1u);
    } else {
      EXPECT_EQ(sdp.find("x-google-start-bitrate"), std::string::npos) << sdp;
      EXPECT_EQ(log.matching("Applying x-google-start-bitrate", mark), 0u);
    }
  }
}

}  // namespace
}  // namespace tl::engine::test
