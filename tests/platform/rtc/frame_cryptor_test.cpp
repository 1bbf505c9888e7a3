// Frame cryptors between two of our own peer connections, on loopback only:
// one sends a 440 Hz tone, the other decodes it.

#include <gtest/gtest.h>

#include "own_peers.hpp"
#include "platform/rtc/frame_cryptor.hpp"

namespace {

using namespace tl::rtc;
using tl::test::OwnPeer;
using namespace std::chrono_literals;

using Reports = tl::async::Queue<FrameCryptorStateReport>;

// Decoded audio as the receiving side's sink hands it over.
struct Heard {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  double frequency_of_last(std::size_t n) {
    std::lock_guard lock(mutex);
    if (samples.size() < n) return 0;
    return tl::test::tone_frequency({samples.end() - std::ptrdiff_t(n), samples.end()}, 48000);
  }
};

std::shared_ptr<KeyProvider> keys(std::string_view secret) {
  auto p = KeyProvider::create();
  EXPECT_TRUE(p->set_shared_key(0, std::vector<std::uint8_t>(secret.begin(), secret.end())));
  return p;
}

std::optional<FrameCryptionState> next_state(Reports::Receiver& r, std::chrono::milliseconds within) {
  auto got = r.recv_blocking_until(std::chrono::steady_clock::now() + within);
  if (!got) return std::nullopt;
  EXPECT_EQ(got->participant_identity, "alice");
  return got->state;
}

class FrameCryptorTest : public tl::test::LoopbackFactoryTest {};

struct Case {
  const char* what;
  const char* receiver_key;  // nullptr: the receiver has no cryptor
  bool tone;
  std::optional<FrameCryptionState> receiver_state;
};

TEST_F(FrameCryptorTest, TheToneComesBackOnlyThroughACryptorWithTheSameKey) {
  const Case cases[] = {
      {"same key", "shared secret", true, FrameCryptionState::Ok},
      {"wrong key", "another secret", false, FrameCryptionState::DecryptionFailed},
      {"no receiving cryptor", nullptr, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnPeer alice(*factory_), bob(*factory_);
    tl::test::ToneTrack tone(*factory_, alice);
    auto [sender_reports_in, sender_reports] = Reports::create();
    auto sender =
        FrameCryptor::for_sender(*tone.transceiver, "alice", EncryptionAlgorithm::AesGcm, keys("shared secret"),
                                 [in = sender_reports_in](auto r) { (void)in.push(std::move(r)); });
    ASSERT_TRUE(sender) << sender.error().full();

    // The receiving cryptor waits on the transceiver before any media can come.
    auto [receiver_reports_in, receiver_reports] = Reports::create();
    std::shared_ptr<FrameCryptor> receiver;
    ASSERT_TRUE(tl::test::connect_pair(alice, bob, [&] {
      if (!c.receiver_key) return;
      auto receiving = bob.pc->transceivers();
      ASSERT_EQ(receiving.size(), 1u);
      auto made =
          FrameCryptor::for_receiver(*receiving.front(), "alice", EncryptionAlgorithm::AesGcm, keys(c.receiver_key),
                                     [in = receiver_reports_in](auto r) { (void)in.push(std::move(r)); });
      ASSERT_TRUE(made) << made.error().full();
      receiver = *made;
    }));
    ASSERT_TRUE(!c.receiver_key || receiver);

    auto heard = std::make_shared<Heard>();
    auto remote = bob.tracks.wait([](auto&) { return true; }, 5s);
    ASSERT_TRUE(remote) << "no media reached the receiver";
    remote->track->set_audio_sink([heard](std::span<const std::int16_t> s, std::uint32_t, std::uint32_t) {
      std::lock_guard lock(heard->mutex);
      heard->samples.insert(heard->samples.end(), s.begin(), s.end());
    });

    EXPECT_EQ(next_state(sender_reports, 5s), FrameCryptionState::Ok);
    if (c.receiver_state) {
      EXPECT_EQ(next_state(receiver_reports, 5s), c.receiver_state);
      EXPECT_EQ(receiver->state(), c.receiver_state);
    }
    const std::size_t half_second = 24000;
    if (c.tone) {
      auto until = std::chrono::steady_clock::now() + 5s;
      while (heard->size() < 2 * half_second && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
      EXPECT_NEAR(heard->frequency_of_last(half_second), 440.0, 8.8);
    } else {
      // A second of media that must not decode to the tone.
      std::this_thread::sleep_for(1s);
      EXPECT_GT(std::abs(heard->frequency_of_last(half_second) - 440.0), 8.8) << heard->size() << " samples";
    }
    // State changes only: a steady stream reports nothing more.
    EXPECT_FALSE(next_state(sender_reports, 0ms));
    if (c.receiver_state) {
      EXPECT_FALSE(next_state(receiver_reports, 0ms));
    }
  }
}

// A sender made for an encrypted track lets no frame out while it has no
// cryptor: neither before the first is attached nor after it is let go. The
// receiver's cryptor, there before any media, reports a failure for a frame
// that arrives in the clear (its last byte read as the key index); the
// unsealed sender shows it would.
TEST_F(FrameCryptorTest, ASealedSenderSendsNoFrameWithoutItsCryptor) {
  struct SealCase {
    const char* what;
    bool sealed;
    bool clear_frames;  // while the sender has no cryptor
  };
  const SealCase cases[] = {
      {"sealed", true, false},
      {"not sealed", false, true},
  };
  // Media flows from the connection on: a clear frame is reported well within this.
  const auto window = 3s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnPeer alice(*factory_), bob(*factory_);
    tl::test::ToneTrack tone(*factory_, alice, 440, c.sealed);
    auto [receiver_reports_in, receiver_reports] = Reports::create();
    std::shared_ptr<FrameCryptor> receiver;
    ASSERT_TRUE(tl::test::connect_pair(alice, bob, [&] {
      auto receiving = bob.pc->transceivers();
      ASSERT_EQ(receiving.size(), 1u);
      receiver =
          FrameCryptor::for_receiver(*receiving.front(), "alice", EncryptionAlgorithm::AesGcm, keys("shared secret"),
                                     [in = receiver_reports_in](auto r) { (void)in.push(std::move(r)); })
              .value();
    }));
    ASSERT_TRUE(receiver);
    auto clear_frame_reported = [&] {
      auto state = next_state(receiver_reports, window);
      EXPECT_NE(state, FrameCryptionState::Ok);
      return state == FrameCryptionState::DecryptionFailed || state == FrameCryptionState::MissingKey;
    };
    EXPECT_EQ(clear_frame_reported(), c.clear_frames);

    auto made =
        FrameCryptor::for_sender(*tone.transceiver, "alice", EncryptionAlgorithm::AesGcm, keys("shared secret"));
    ASSERT_TRUE(made) << made.error().full();
    auto sender = std::move(*made);
    // Clear frames still on their way may be reported first.
    std::optional<FrameCryptionState> state;
    do state = next_state(receiver_reports, 5s);
    while (state && state != FrameCryptionState::Ok);
    EXPECT_EQ(state, FrameCryptionState::Ok);

    sender.reset();
    EXPECT_EQ(clear_frame_reported(), c.clear_frames);
  }
}

// webrtcbin has no frame transformer and the layer no video path.
TEST_F(FrameCryptorTest, VideoTransceiversGetNoCryptor) {
  OwnPeer alice(*factory_);
  auto video = alice.pc->add_transceiver(MediaKind::Video, {}).value();
  EXPECT_FALSE(FrameCryptor::for_receiver(*video, "bob", EncryptionAlgorithm::AesGcm, keys("k")));
  EXPECT_FALSE(FrameCryptor::for_sender(*video, "alice", EncryptionAlgorithm::AesGcm, keys("k")));
}

}  // namespace
