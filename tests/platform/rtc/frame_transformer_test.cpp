#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtc/frame_transformer.hpp"

namespace {

using namespace tl::rtc;
using Action = FrameTransformer::Output::Action;
using Direction = FrameTransformer::Direction;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::shared_ptr<KeyProvider> provider(std::string_view key, int index = 0) {
  auto p = KeyProvider::create();
  EXPECT_TRUE(p->set_shared_key(index, bytes(key)));
  EXPECT_TRUE(p->set_current_key_index(index));
  return p;
}

struct Recorder {
  std::vector<FrameCryptionState> states;
  FrameTransformer::Observer observer() {
    return [this](FrameCryptorStateReport r) {
      EXPECT_EQ(r.participant_identity, "alice");
      states.push_back(r.state);
    };
  }
};

TEST(FrameTransformer, SealedFramesCarryIvAndKeyIndexAndOpenOnlyWithTheSameKey) {
  auto keys = provider("shared secret", 4);
  FrameTransformer sender(Direction::Encrypt, "alice", keys);
  const auto frame = bytes("an opus frame");
  auto sealed = sender.transform(frame);
  ASSERT_EQ(sealed.action, Action::Replace);
  ASSERT_EQ(sealed.frame.size(), frame.size() + 16 + 12 + 1);
  EXPECT_EQ(sealed.frame.back(), 4);
  EXPECT_EQ(sender.state(), FrameCryptionState::Ok);

  const struct {
    const char* what;
    std::shared_ptr<KeyProvider> keys;
    std::string sender;
    Action action;
    FrameCryptionState state;
  } cases[] = {
      {"same key", provider("shared secret", 4), "alice", Action::Replace, FrameCryptionState::Ok},
      {"wrong key", provider("another secret", 4), "alice", Action::Drop, FrameCryptionState::DecryptionFailed},
      {"other sender", provider("shared secret", 4), "bob", Action::Drop, FrameCryptionState::DecryptionFailed},
      {"no key at its index", provider("shared secret", 5), "alice", Action::Drop, FrameCryptionState::MissingKey},
  };
  for (const auto& c : cases) {
    FrameTransformer receiver(Direction::Decrypt, c.sender, c.keys);
    auto out = receiver.transform(sealed.frame);
    EXPECT_EQ(out.action, c.action) << c.what;
    EXPECT_EQ(receiver.state(), c.state) << c.what;
    if (c.action == Action::Replace) EXPECT_EQ(out.frame, frame) << c.what;
  }
}

TEST(FrameTransformer, ServerFramesAndDisabledCryptorsPassShortFramesAreDropped) {
  auto keys = provider("shared secret");
  keys->set_sif_trailer(bytes("SIF!"));
  FrameTransformer receiver(Direction::Decrypt, "alice", keys);
  const struct {
    const char* what;
    std::string frame;
    Action action;
  } cases[] = {
      {"ends in the server's trailer", "silenceSIF!", Action::Pass},
      {"is only the trailer", "SIF!", Action::Pass},
      {"holds the trailer elsewhere", "SIF!silence", Action::Drop},
      {"is shorter than tag, IV and index", std::string(28, 'x'), Action::Drop},
      {"is empty", "", Action::Drop},
  };
  for (const auto& c : cases) EXPECT_EQ(receiver.transform(bytes(c.frame)).action, c.action) << c.what;

  // A sender never exempts its own frames, whatever they end in.
  FrameTransformer sender(Direction::Encrypt, "alice", keys);
  EXPECT_EQ(sender.transform(bytes("silenceSIF!")).action, Action::Replace);

  for (auto* t : {&receiver, &sender}) {
    t->set_enabled(false);
    EXPECT_EQ(t->transform(bytes("clear")).action, Action::Pass);
  }
}

TEST(FrameTransformer, ReportsEachChangeOfStateOnceAndDropsWhatItCannotEncrypt) {
  auto keys = KeyProvider::create();
  FrameTransformer sender(Direction::Encrypt, "alice", keys);
  Recorder rec;
  sender.set_observer(rec.observer());
  // No key yet: frames are dropped, never sent in the clear.
  EXPECT_EQ(sender.transform(bytes("a")).action, Action::Drop);
  EXPECT_EQ(sender.transform(bytes("b")).action, Action::Drop);
  ASSERT_TRUE(keys->set_shared_key(0, bytes("late key")));
  EXPECT_EQ(sender.transform(bytes("c")).action, Action::Replace);
  EXPECT_EQ(sender.transform(bytes("d")).action, Action::Replace);
  EXPECT_EQ(rec.states, (std::vector{FrameCryptionState::MissingKey, FrameCryptionState::Ok}));

  // A new key under the same index is used from the next frame on.
  auto old_keys = provider("late key");
  auto sealed_new = [&] {
    EXPECT_TRUE(keys->set_shared_key(0, bytes("rotated key")));
    return sender.transform(bytes("e")).frame;
  }();
  FrameTransformer stale(Direction::Decrypt, "alice", old_keys);
  EXPECT_EQ(stale.transform(sealed_new).action, Action::Drop);
}

}  // namespace
