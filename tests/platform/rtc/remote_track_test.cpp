// A remote track's enabled flag between two of our own peer connections on
// loopback: one sends a 440 Hz tone, the other decodes it.

#include <gtest/gtest.h>

#include "own_peers.hpp"
#include "support/heard_audio.hpp"

namespace {

using namespace tl::rtc;
using tl::test::OwnPeer;
using namespace std::chrono_literals;

class RemoteTrackTest : public tl::test::LoopbackFactoryTest {};

TEST_F(RemoteTrackTest, ADisabledTrackDeliversNothingUntilEnabledAgain) {
  OwnPeer alice(*factory_), bob(*factory_);
  tl::test::ToneTrack tone(*factory_, alice);
  ASSERT_TRUE(tl::test::connect_pair(alice, bob));
  auto remote = bob.tracks.wait([](auto&) { return true; }, 5s);
  ASSERT_TRUE(remote) << "no media reached the receiver";
  EXPECT_TRUE(remote->track->enabled());

  auto heard = std::make_shared<tl::test::HeardAudio>();
  remote->track->set_audio_sink(tl::test::HeardAudio::sink(heard));
  const std::size_t half_second = 24000;
  ASSERT_TRUE(heard->wait_for(half_second, 5s));

  remote->track->set_enabled(false);
  EXPECT_FALSE(remote->track->enabled());
  // A block already on its way may still land; after that, nothing does.
  std::this_thread::sleep_for(200ms);
  const auto quiet_from = heard->size();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(heard->size(), quiet_from) << "a disabled track delivered audio";

  remote->track->set_enabled(true);
  ASSERT_TRUE(heard->wait_for(quiet_from + 2 * half_second, 5s));
  EXPECT_NEAR(tl::test::tone_frequency(heard->last(half_second), 48000), 440.0, 8.8);
}

}  // namespace
