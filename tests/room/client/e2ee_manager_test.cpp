#include <gtest/gtest.h>

#include "platform/rtc/own_peers.hpp"
#include "room/client/e2ee_manager.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace tl::room;
using namespace std::chrono_literals;
using tl::rtc::MediaKind;

constexpr std::string_view kTarget = "livekit::room::e2ee::manager";

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

E2eeOptions options(std::uint8_t type, std::string_view secret = "shared secret") {
  auto keys = tl::rtc::KeyProvider::create();
  EXPECT_TRUE(keys->set_shared_key(0, bytes(secret)));
  return {type, keys};
}

class E2eeManagerTest : public tl::test::LoopbackFactoryTest {
 protected:
  // A real sending transceiver, never connected.
  std::shared_ptr<tl::rtc::RtpTransceiver> audio() {
    auto source = tl::rtc::AudioSource::create(48000, 1);
    return pc_->add_transceiver(factory_->create_audio_track(tl::rtc::create_random_uuid(), source), {}).value();
  }

  tl::test::LogCapture& log_ = tl::test::LogCapture::installed();
  std::shared_ptr<tl::rtc::PeerConnection> pc_ = factory_->create_peer_connection({}).value();
};

TEST_F(E2eeManagerTest, CryptorsFollowTheOptionsAndThePublicationsEncryption) {
  const struct {
    const char* what;
    std::optional<std::uint8_t> options_type;  // none: no options
    std::uint8_t publication_type;
    bool cryptor;
  } cases[] = {
      {"no options", std::nullopt, kEncryptionGcm, false},
      {"options of type 0, publication of type 0", kEncryptionNone, kEncryptionNone, false},
      {"GCM options, publication of type 0", kEncryptionGcm, kEncryptionNone, false},
      {"GCM options, GCM publication", kEncryptionGcm, kEncryptionGcm, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    E2eeManager m(c.options_type ? std::optional(options(*c.options_type)) : std::nullopt);
    EXPECT_EQ(m.initialized(), c.options_type.has_value());
    EXPECT_EQ(m.enabled(), c.options_type.has_value());
    EXPECT_EQ(m.encryption_type(), c.options_type.value_or(0));
    EXPECT_EQ(bool(m.key_provider()), c.options_type.has_value());
    EXPECT_EQ(m.key_index(), c.options_type ? std::optional<std::uint32_t>(0) : std::nullopt);

    m.on_local_track_published({"alice", "TR_local", MediaKind::Audio, audio(), c.publication_type});
    m.on_track_subscribed({"bob", "TR_remote", MediaKind::Audio, audio(), c.publication_type}, {});
    EXPECT_EQ(m.frame_cryptor_count(), c.cryptor ? 2u : 0u);
    auto local = m.frame_cryptor("alice", "TR_local");
    auto remote = m.frame_cryptor("bob", "TR_remote");
    ASSERT_EQ(bool(local), c.cryptor);
    if (!c.cryptor) continue;
    EXPECT_TRUE(local->enabled());
    EXPECT_EQ(remote->participant_identity(), "bob");

    // Unpublished: removed. A second removal, or one of a track never seen, is no error.
    auto mark = log_.mark();
    m.remove_frame_cryptor("alice", "TR_local");
    m.remove_frame_cryptor("alice", "TR_local");
    m.remove_frame_cryptor("carol", "TR_none");
    EXPECT_EQ(m.frame_cryptor("alice", "TR_local"), nullptr);
    EXPECT_EQ(m.frame_cryptor_count(), 1u);
    EXPECT_EQ(log_.count(kTarget, "removing frame cryptor for alice", mark), 2);
    EXPECT_EQ(log_.count(kTarget, "removing frame cryptor for carol", mark), 1);

    // Closed: what is left is disabled, then let go.
    m.cleanup();
    EXPECT_FALSE(remote->enabled());
    EXPECT_EQ(m.frame_cryptor_count(), 0u);
  }
}

TEST_F(E2eeManagerTest, ATrackSubscribedAgainReplacesItsCryptorAndVideoOnlyLogs) {
  E2eeManager m(options(kEncryptionGcm));
  m.on_track_subscribed({"bob", "TR_a", MediaKind::Audio, audio(), kEncryptionGcm}, {});
  auto first = m.frame_cryptor("bob", "TR_a");
  m.on_track_subscribed({"bob", "TR_a", MediaKind::Audio, audio(), kEncryptionGcm}, {});
  EXPECT_NE(m.frame_cryptor("bob", "TR_a"), first);
  EXPECT_EQ(m.frame_cryptor_count(), 1u);

  auto video = pc_->add_transceiver(MediaKind::Video, {}).value();
  const struct {
    std::vector<std::int32_t> features;
    std::string line;
  } cases[] = {
      {{},
       "skipping packet_trailer handler for subscribed track TR_v from bob without advertised packet trailer "
       "support"},
      {{3, 7},
       "skipping packet_trailer handler for subscribed track TR_v from bob without advertised packet trailer "
       "support"},
      {{7, 1}, "packet_trailer handler not available for subscribed track TR_v from bob"},
  };
  for (const auto& c : cases) {
    auto mark = log_.mark();
    m.on_track_subscribed({"bob", "TR_v", MediaKind::Video, video, kEncryptionGcm}, c.features);
    EXPECT_EQ(log_.count(kTarget, c.line, mark), 1) << c.line;
  }
  auto mark = log_.mark();
  m.on_local_track_published({"alice", "TR_lv", MediaKind::Video, video, kEncryptionGcm});
  EXPECT_EQ(log_.count(kTarget, "packet_trailer not enabled for published track TR_lv from alice", mark), 1);
  // No frame cryptor can reach video frames.
  EXPECT_EQ(m.frame_cryptor("bob", "TR_v"), nullptr);
  EXPECT_EQ(m.frame_cryptor("alice", "TR_lv"), nullptr);
}

TEST_F(E2eeManagerTest, EncryptionWinsOverE2eeAndAloneEncryptsDataPackets) {
  auto e2ee = options(kEncryptionGcm), encryption = options(kEncryptionCustom);
  const struct {
    const char* what;
    std::optional<E2eeOptions> e2ee, encryption;
    std::shared_ptr<tl::rtc::KeyProvider> keys;
    bool data_packets;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, nullptr, false},
      {"e2ee", e2ee, std::nullopt, e2ee.key_provider, false},
      {"encryption", std::nullopt, encryption, encryption.key_provider, true},
      {"both", e2ee, encryption, encryption.key_provider, true},
  };
  for (const auto& c : cases) {
    auto m = E2eeManager::for_room(c.e2ee, c.encryption);
    EXPECT_EQ(m->key_provider(), c.keys) << c.what;
    EXPECT_EQ(m->enabled(), c.keys != nullptr) << c.what;
    EXPECT_EQ(m->data_packet_encryption(), c.data_packets) << c.what;
  }
}

TEST_F(E2eeManagerTest, DataPacketsNeedACryptorAndTheSameKey) {
  auto mark = log_.mark();
  E2eeManager none(std::nullopt);
  auto refused = none.encrypt_data(bytes("hi"), "alice", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "DataPacketCryptor is not initialized");
  EXPECT_FALSE(none.handle_encrypted_data(bytes("x"), std::vector<std::uint8_t>(12), 0, "alice"));
  EXPECT_TRUE(log_.of(kTarget, mark).empty());

  E2eeManager sender(options(kEncryptionGcm), true);
  EXPECT_TRUE(sender.data_packet_encryption());
  EXPECT_FALSE(E2eeManager(options(kEncryptionGcm), false).data_packet_encryption());
  auto sealed = sender.encrypt_data(bytes("chat"), "alice", 0);
  ASSERT_TRUE(sealed) << sealed.error().full();
  auto failed = sender.encrypt_data(bytes("chat"), "alice", 9);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("Encryption failed: ", 0), 0u) << failed.error().message();

  E2eeManager same(options(kEncryptionGcm)), other(options(kEncryptionGcm, "another secret"));
  EXPECT_EQ(same.handle_encrypted_data(sealed->data, sealed->iv, sealed->key_index, "alice"), bytes("chat"));
  mark = log_.mark();
  EXPECT_FALSE(other.handle_encrypted_data(sealed->data, sealed->iv, sealed->key_index, "alice"));
  auto warned = log_.of(kTarget, mark);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, tl::log::Level::warn);
  EXPECT_EQ(warned[0].message.rfind("handle_encrypted_data error: Decryption failed: ", 0), 0u) << warned[0].message;
  EXPECT_TRUE(tl::test::no_secret_logged({"shared secret", "another secret"}));
}

TEST_F(E2eeManagerTest, ProvidersAcceptOnlyTwelveByteIvsAndOneByteKeyIndexes) {
  const struct {
    std::size_t iv;
    std::uint32_t key_index;
    bool ok;
  } cases[] = {{12, 0, true}, {12, 255, true}, {12, 256, false}, {11, 0, false}, {13, 0, false}, {0, 0, false}};
  for (const auto& c : cases) {
    auto r = to_encrypted_payload({bytes("p"), std::vector<std::uint8_t>(c.iv, 7), c.key_index});
    EXPECT_EQ(bool(r), c.ok) << c.iv << " " << c.key_index;
    if (r) {
      EXPECT_EQ(r->key_index, c.key_index);
    }
  }

  auto m = std::make_shared<E2eeManager>(options(kEncryptionGcm), true);
  DataTrackEncryptionProvider enc("alice", m);
  DataTrackDecryptionProvider dec(m);
  auto sealed = enc.encrypt(bytes("frame of a data track"));
  ASSERT_TRUE(sealed) << sealed.error().full();
  EXPECT_EQ(dec.decrypt(*sealed, "alice").value(), bytes("frame of a data track"));
  EXPECT_FALSE(dec.decrypt(*sealed, "mallory"));
  // The current index names a key that is not there: the provider gives its failure value.
  ASSERT_TRUE(m->key_provider()->set_current_key_index(200));
  EXPECT_FALSE(enc.encrypt(bytes("x")));

  auto none = std::make_shared<E2eeManager>(std::nullopt);
  EXPECT_FALSE(DataTrackEncryptionProvider("alice", none).encrypt(bytes("x")));
  EXPECT_EQ(enc.debug(),
            "DataTrackEncryptionProvider { manager: E2eeManager { enabled: true, .. }, sender_identity: \"alice\" }");
  EXPECT_EQ(DataTrackDecryptionProvider(none).debug(),
            "DataTrackDecryptionProvider { manager: E2eeManager { enabled: false, .. } }");
}

// Two rooms' managers over two of our peer connections: the publisher's
// cryptor reports Ok, the subscriber's with another key DecryptionFailed, each
// on its manager's report queue, named after the sending participant.
TEST_F(E2eeManagerTest, CryptorStatesReachTheRoomsReportQueue) {
  tl::test::OwnPeer alice_pc(*factory_), bob_pc(*factory_);
  tl::test::ToneTrack tone(*factory_, alice_pc);
  E2eeManager alice(options(kEncryptionGcm)), bob(options(kEncryptionGcm, "another secret"));
  auto alice_reports = alice.state_reports();
  auto bob_reports = bob.state_reports();
  alice.on_local_track_published({"alice", "TR_mic", MediaKind::Audio, tone.transceiver, kEncryptionGcm});
  ASSERT_TRUE(tl::test::connect_pair(alice_pc, bob_pc, [&] {
    bob.on_track_subscribed({"alice", "TR_mic", MediaKind::Audio, bob_pc.pc->transceivers().at(0), kEncryptionGcm}, {});
  }));
  auto next = [](auto& reports) { return reports.recv_blocking_until(std::chrono::steady_clock::now() + 5s); };
  auto sent = next(alice_reports);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->participant_identity, "alice");
  EXPECT_EQ(sent->state, int(tl::rtc::FrameCryptionState::Ok));
  auto received = next(bob_reports);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->participant_identity, "alice");
  EXPECT_EQ(received->state, int(tl::rtc::FrameCryptionState::DecryptionFailed));
}

}  // namespace
