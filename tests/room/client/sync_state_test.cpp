// The SyncState of a resumed session, from the values the room gathers.

#include <gtest/gtest.h>

#include "room/client/sync_state.hpp"

namespace {

using namespace tl::room;
using tl::rtc::SdpType;

SyncStateInputs two_connections() {
  SyncStateInputs in;
  in.has_subscriber = true;
  in.subscriber_local = {SdpType::Answer, "sub answer"};
  in.subscriber_remote = {SdpType::Offer, "sub offer"};
  in.publisher_local = {SdpType::Offer, "pub offer"};
  in.publisher_remote = {SdpType::Answer, "pub answer"};
  in.publisher_negotiated = true;
  in.publisher_lossy = {{"_lossy", 1}};
  in.publisher_reliable = {{"_reliable", 0}};
  in.subscriber_lossy = {{"_lossy", 3}};
  in.subscriber_reliable = {{"_reliable", 2}};
  return in;
}

std::string channels(const livekit::SyncState& s) {
  std::string out;
  for (const auto& c : s.data_channels())
    out += (out.empty() ? "" : " ") + std::to_string(int(c.target())) + c.label() + std::to_string(c.id());
  return out;
}

TEST(SyncState, WithTwoConnectionsTheSubscriberDescriptionsAreSent) {
  auto in = two_connections();
  livekit::TrackInfo mine;
  mine.set_sid("TR_9");
  mine.set_name("microphone");
  in.local_publications = {{"cid-1", mine}};
  in.remote_publications = {{"TR_1", true}, {"TR_2", false}, {"TR_3", true}};
  livekit::DataChannelReceiveState received;
  received.set_publisher_sid("PA_1");
  received.set_last_seq(42);
  in.receive_states = {received};
  livekit::DataTrackInfo data_track;
  data_track.set_sid("DTR_1");
  in.data_tracks = {data_track};

  auto s = build_sync_state(in);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->answer().type(), "answer");
  EXPECT_EQ(s->answer().sdp(), "sub answer");
  EXPECT_EQ(s->offer().type(), "offer");
  EXPECT_EQ(s->offer().sdp(), "sub offer");
  ASSERT_EQ(s->subscription().track_sids_size(), 1);
  EXPECT_EQ(s->subscription().track_sids(0), "TR_2");
  EXPECT_FALSE(s->subscription().subscribe());
  EXPECT_EQ(s->subscription().participant_tracks_size(), 0);
  ASSERT_EQ(s->publish_tracks_size(), 1);
  EXPECT_EQ(s->publish_tracks(0).cid(), "cid-1");
  EXPECT_EQ(s->publish_tracks(0).track().name(), "microphone");
  EXPECT_EQ(channels(*s), "0_lossy1 0_reliable0 1_lossy3 1_reliable2");
  EXPECT_EQ(s->track_sids_disabled_size(), 0);
  ASSERT_EQ(s->datachannel_receive_states_size(), 1);
  EXPECT_EQ(s->datachannel_receive_states(0).last_seq(), 42u);
  ASSERT_EQ(s->publish_data_tracks_size(), 1);
  EXPECT_EQ(s->publish_data_tracks(0).info().sid(), "DTR_1");
  EXPECT_FALSE(s->has_data_subscription());
}

TEST(SyncState, SubscriptionWishesAreThoseThatDifferFromAutoSubscribe) {
  const struct {
    bool auto_subscribe;
    std::vector<SyncStateInputs::RemotePublication> publications;
    std::vector<std::string> listed;
  } cases[] = {
      {true, {{"TR_1", true}}, {}},
      {true, {{"TR_1", false}, {"TR_2", true}}, {"TR_1"}},
      {false, {{"TR_1", false}, {"TR_2", true}}, {"TR_2"}},
  };
  for (const auto& c : cases) {
    auto in = two_connections();
    in.auto_subscribe = c.auto_subscribe;
    in.remote_publications = c.publications;
    auto s = build_sync_state(in);
    ASSERT_TRUE(s);
    EXPECT_EQ(std::vector<std::string>(s->subscription().track_sids().begin(), s->subscription().track_sids().end()),
              c.listed);
    EXPECT_EQ(s->subscription().subscribe(), !c.auto_subscribe);
  }
}

TEST(SyncState, ChannelsListOnlyWhatExists) {
  auto in = two_connections();
  in.publisher_negotiated = false;
  in.subscriber_lossy.reset();
  auto s = build_sync_state(in);
  ASSERT_TRUE(s);
  EXPECT_EQ(channels(*s), "1_reliable2");
}

TEST(SyncState, AMissingDescriptionSkipsIt) {
  const struct {
    const char* what;
    std::function<void(SyncStateInputs&)> change;
    std::string warning;
  } cases[] = {
      {"no subscriber", [](auto& in) { in.has_subscriber = false; }, "skipping sendSyncState, no subscriber"},
      {"no subscriber answer", [](auto& in) { in.subscriber_local.reset(); },
       "skipping sendSyncState, no subscriber answer"},
      {"no subscriber offer", [](auto& in) { in.subscriber_remote.reset(); },
       "skipping sendSyncState, no subscriber offer"},
      {"one connection without an offer",
       [](auto& in) {
         in.single_pc = true;
         in.publisher_local.reset();
       },
       "skipping sendSyncState, no publisher offer"},
  };
  for (const auto& c : cases) {
    auto in = two_connections();
    c.change(in);
    auto s = build_sync_state(in);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error(), c.warning) << c.what;
  }
}

TEST(SyncState, WithOneConnectionThePublisherDescriptionsAreSent) {
  auto in = two_connections();
  in.single_pc = true;
  in.has_subscriber = false;
  auto s = build_sync_state(in);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->offer().sdp(), "pub offer");
  EXPECT_EQ(s->answer().sdp(), "pub answer");

  in.publisher_remote.reset();
  s = build_sync_state(in);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->offer().sdp(), "pub offer");
  EXPECT_FALSE(s->has_answer());
}

}  // namespace
