#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/rtc/data_packet_cryptor.hpp"
#include "platform/rtc/key_provider.hpp"

namespace {

using namespace tl::rtc;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::shared_ptr<KeyProvider> provider(std::string_view key, int index = 0) {
  auto p = KeyProvider::create();
  EXPECT_TRUE(p->set_shared_key(index, bytes(key)));
  return p;
}

TEST(KeyProvider, RefusesIndexesOutsideOneByteAndEmptyKeys) {
  auto p = KeyProvider::create();
  const struct {
    int index;
    std::string key;
    bool ok;
  } cases[] = {{0, "k", true}, {255, "k", true}, {-1, "k", false}, {256, "k", false}, {7, "", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(bool(p->set_shared_key(c.index, bytes(c.key))), c.ok) << c.index << " '" << c.key << "'";
    EXPECT_EQ(p->has_key(c.index), c.ok) << c.index;
    EXPECT_EQ(bool(p->set_current_key_index(c.index)), c.index >= 0 && c.index <= 255) << c.index;
  }
  // A refused current index leaves the last good one.
  EXPECT_EQ(p->current_key_index(), 7);
}

TEST(KeyProvider, DerivesOneKeyPerSenderUseAndIndex) {
  auto p = KeyProvider::create();
  ASSERT_TRUE(p->set_shared_key(0, bytes("shared secret")));
  ASSERT_TRUE(p->set_shared_key(1, bytes("shared secret")));
  std::set<AesKey> keys;
  for (int index : {0, 1})
    for (auto use : {KeyUse::Frame, KeyUse::DataPacket})
      for (std::string_view who : {"alice", "bob"}) keys.insert(p->derive_key(index, use, who).value());
  EXPECT_EQ(keys.size(), 8u);
  // The same inputs give the same key: both ends derive it on their own.
  EXPECT_EQ(p->derive_key(0, KeyUse::Frame, "alice"), provider("shared secret")->derive_key(0, KeyUse::Frame, "alice"));
  EXPECT_FALSE(p->derive_key(2, KeyUse::Frame, "alice"));
}

TEST(DataPacketCryptor, RoundTripsAndRefusesWhatItCannotOpen) {
  DataPacketCryptor sender(EncryptionAlgorithm::AesGcm, provider("shared secret"));
  const auto plain = bytes("hello over the data channel");
  auto sealed = sender.encrypt_data_packet("alice", 0, plain);
  ASSERT_TRUE(sealed) << sealed.error().full();
  EXPECT_EQ(sealed->iv.size(), 12u);
  EXPECT_EQ(sealed->key_index, 0u);
  EXPECT_EQ(sealed->payload.size(), plain.size() + 16);
  EXPECT_EQ(std::search(sealed->payload.begin(), sealed->payload.end(), plain.begin(), plain.end()),
            sealed->payload.end());

  auto altered = [&](auto change) {
    auto p = *sealed;
    change(p);
    return p;
  };
  const struct {
    const char* what;
    std::string key;
    std::string sender;
    EncryptedDataPacket packet;
    bool opens;
  } cases[] = {
      {"same key and sender", "shared secret", "alice", *sealed, true},
      {"wrong key", "another secret", "alice", *sealed, false},
      {"another sender's identity", "shared secret", "mallory", *sealed, false},
      {"a flipped payload bit", "shared secret", "alice", altered([](auto& p) { p.payload[3] ^= 1; }), false},
      {"a flipped IV bit", "shared secret", "alice", altered([](auto& p) { p.iv[0] ^= 1; }), false},
      {"an 11-byte IV", "shared secret", "alice", altered([](auto& p) { p.iv.pop_back(); }), false},
      {"an index without a key", "shared secret", "alice", altered([](auto& p) { p.key_index = 1; }), false},
      {"an index above 255", "shared secret", "alice", altered([](auto& p) { p.key_index = 256; }), false},
      {"a payload shorter than a tag", "shared secret", "alice", altered([](auto& p) { p.payload.resize(5); }), false},
  };
  for (const auto& c : cases) {
    DataPacketCryptor receiver(EncryptionAlgorithm::AesGcm, provider(c.key));
    auto opened = receiver.decrypt_data_packet(c.sender, c.packet);
    EXPECT_EQ(bool(opened), c.opens) << c.what;
    if (opened) EXPECT_EQ(*opened, plain) << c.what;
  }
}

TEST(DataPacketCryptor, RefusesToEncryptWithoutAKeyAndNeverRepeatsAnIv) {
  DataPacketCryptor cryptor(EncryptionAlgorithm::AesGcm, provider("k", 3));
  EXPECT_FALSE(cryptor.encrypt_data_packet("alice", 0, bytes("x")));
  EXPECT_FALSE(cryptor.encrypt_data_packet("alice", 256, bytes("x")));
  // Two cryptors on one key (a reconnect, a second room) draw apart as well.
  DataPacketCryptor other(EncryptionAlgorithm::AesGcm, provider("k", 3));
  std::set<std::vector<std::uint8_t>> ivs;
  for (int i = 0; i < 2000; ++i) {
    ivs.insert(cryptor.encrypt_data_packet("alice", 3, bytes("x")).value().iv);
    ivs.insert(other.encrypt_data_packet("alice", 3, bytes("x")).value().iv);
  }
  EXPECT_EQ(ivs.size(), 4000u);
  // An empty payload is a packet too.
  auto empty = cryptor.encrypt_data_packet("alice", 3, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(cryptor.decrypt_data_packet("alice", *empty).value(), std::vector<std::uint8_t>{});
}

}  // namespace
