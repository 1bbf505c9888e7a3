// Data-track items from server messages and the two minimal managers.

#include <gtest/gtest.h>

#include "platform/signal/data_track.hpp"
#include "platform/signal/data_track_manager.hpp"

namespace tl::signal {
namespace {

livekit::DataTrackInfo track(std::uint32_t handle, std::string sid) {
  livekit::DataTrackInfo t;
  t.set_pub_handle(handle);
  t.set_sid(std::move(sid));
  t.set_name("telemetry");
  return t;
}

livekit::ParticipantInfo participant(std::string identity, std::vector<livekit::DataTrackInfo> tracks,
                                     bool disconnected = false) {
  livekit::ParticipantInfo p;
  p.set_identity(std::move(identity));
  for (auto& t : tracks) *p.add_data_tracks() = t;
  if (disconnected) p.set_state(livekit::ParticipantInfo::DISCONNECTED);
  return p;
}

TEST(DataTrackItems, HandlesOutsideTheRangeAreRefused) {
  for (std::uint32_t bad : {0u, 65536u}) {
    livekit::PublishDataTrackResponse pub;
    *pub.mutable_info() = track(bad, "DTR_1");
    auto r = local_input_from(pub);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid data track handle: " + std::to_string(bad));
    livekit::DataTrackSubscriberHandles h;
    (*h.mutable_sub_handles())[bad].set_track_sid("DTR_1");
    EXPECT_FALSE(remote_input_from(h));
  }
  livekit::PublishDataTrackResponse ok;
  *ok.mutable_info() = track(65535, "DTR_1");
  auto r = local_input_from(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<PublishResult>(*r).handle, 65535);
}

TEST(DataTrackItems, RefusalReasonsMapToFailureKinds) {
  struct Case {
    livekit::RequestResponse::Reason reason;
    PublishFailure::Kind kind;
    const char* message;
  } cases[] = {
      {livekit::RequestResponse::NOT_ALLOWED, PublishFailure::Kind::not_allowed, ""},
      {livekit::RequestResponse::INVALID_NAME, PublishFailure::Kind::invalid_name, ""},
      {livekit::RequestResponse::DUPLICATE_NAME, PublishFailure::Kind::duplicate_name, ""},
      {livekit::RequestResponse::LIMIT_EXCEEDED, PublishFailure::Kind::other, "SFU rejected: too many"},
  };
  for (const auto& c : cases) {
    livekit::RequestResponse rr;
    rr.set_reason(c.reason);
    rr.set_message("too many");
    rr.mutable_publish_data_track()->set_pub_handle(9);
    auto in = publish_refusal(rr);
    ASSERT_TRUE(in);
    const auto& result = std::get<PublishResult>(*in);
    EXPECT_EQ(result.handle, 9);
    const auto& f = std::get<PublishFailure>(result.result);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.message, c.message);
  }
  livekit::RequestResponse other;
  other.mutable_mute()->set_sid("TR_1");
  EXPECT_FALSE(publish_refusal(other));
}

TEST(DataTrackItems, UpdatesLeaveOutTheLocalParticipant) {
  livekit::ParticipantUpdate u;
  *u.add_participants() = participant("me", {track(1, "DTR_me")});
  EXPECT_FALSE(remote_input_from_update(u, "me").value());
  *u.add_participants() = participant("bob", {}, true);
  auto in = remote_input_from_update(u, "me").value();
  ASSERT_TRUE(in);
  const auto& pubs = std::get<PublicationsUpdate>(*in).publications;
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].identity, "bob");
  EXPECT_TRUE(pubs[0].tracks.empty());

  livekit::JoinResponse join;
  EXPECT_TRUE(std::get<PublicationsUpdate>(remote_input_from_join(join).value()).publications.empty());
}

TEST(DataTrackManagers, RemotePublicationsBecomeNoticesAndStopEndsTheOutput) {
  RemoteDataTrackManager m;
  auto output = m.output();
  livekit::JoinResponse join;
  *join.add_other_participants() = participant("bob", {track(1, "DTR_a"), track(2, "DTR_b")});
  ASSERT_TRUE(m.send_input(remote_input_from_join(join).value()));
  livekit::ParticipantUpdate u;
  *u.add_participants() = participant("bob", {track(2, "DTR_b"), track(3, "DTR_c")});
  ASSERT_TRUE(m.send_input(*remote_input_from_update(u, "me").value()));

  std::vector<std::string> seen;
  while (auto out = output.try_recv()) {
    if (auto* p = std::get_if<RemoteTrackPublished>(&*out)) seen.push_back("+" + p->info.sid());
    if (auto* p = std::get_if<RemoteTrackUnpublished>(&*out)) seen.push_back("-" + p->track_sid);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"+DTR_a", "+DTR_b", "-DTR_a", "+DTR_c"}));

  ASSERT_TRUE(m.set_subscribed("DTR_c", true));
  auto change = output.try_recv();
  ASSERT_TRUE(change);
  auto req = to_signal_request(std::get<SubscriptionChange>(*change));
  EXPECT_EQ(req.update_data_subscription().updates(0).track_sid(), "DTR_c");
  EXPECT_TRUE(req.update_data_subscription().updates(0).subscribe());

  EXPECT_TRUE(m.send_input(StopInput{}));
  EXPECT_FALSE(m.send_input(StopInput{}));
  EXPECT_FALSE(m.set_subscribed("DTR_c", false));
  EXPECT_FALSE(output.try_recv());
}

// Updates folded while unread can name a participant that published and
// left: both reach the manager, which announces the publication and takes it
// back, as it would for the updates one by one.
TEST(DataTrackManagers, AParticipantNamedTwiceInAnUpdateIsAppliedInOrder) {
  RemoteDataTrackManager m;
  auto output = m.output();
  livekit::ParticipantUpdate u;
  *u.add_participants() = participant("bob", {track(1, "DTR_a")});
  *u.add_participants() = participant("carol", {track(2, "DTR_c")});
  *u.add_participants() = participant("bob", {track(1, "DTR_a")}, true);
  ASSERT_TRUE(m.send_input(*remote_input_from_update(u, "me").value()));
  std::vector<std::string> seen;
  while (auto out = output.try_recv()) {
    if (auto* p = std::get_if<RemoteTrackPublished>(&*out))
      seen.push_back(p->participant_identity + " +" + p->info.sid());
    if (auto* p = std::get_if<RemoteTrackUnpublished>(&*out))
      seen.push_back(p->participant_identity + " -" + p->track_sid);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"bob +DTR_a", "carol +DTR_c", "bob -DTR_a"}));
  EXPECT_EQ(m.publications().size(), 1u) << "bob left";
}

TEST(DataTrackManagers, LocalPublicationCarriesFramesOnlyOnceAccepted) {
  LocalDataTrackManager m;
  auto output = m.output();
  ASSERT_TRUE(m.publish({7, "telemetry", livekit::Encryption::NONE, std::nullopt, std::nullopt}));
  EXPECT_FALSE(m.publish({7, "again", livekit::Encryption::NONE, std::nullopt, std::nullopt}));
  auto req = output.try_recv();
  ASSERT_TRUE(req);
  auto wire = to_signal_request(std::get<PublishRequest>(*req));
  EXPECT_EQ(wire.publish_data_track_request().pub_handle(), 7u);
  EXPECT_EQ(wire.publish_data_track_request().name(), "telemetry");

  DataTrackFrame frame{{std::make_shared<const std::string>("abc")}};
  EXPECT_FALSE(m.push_frame(7, frame));
  livekit::PublishDataTrackResponse accepted;
  *accepted.mutable_info() = track(7, "DTR_mine");
  ASSERT_TRUE(m.send_input(local_input_from(accepted).value()));
  EXPECT_EQ(m.publication(7)->sid(), "DTR_mine");
  ASSERT_EQ(m.published().size(), 1u);
  EXPECT_EQ(m.published()[0].sid(), "DTR_mine");
  ASSERT_TRUE(m.push_frame(7, frame));
  EXPECT_TRUE(std::holds_alternative<DataTrackFrame>(*output.try_recv()));

  // A refusal is kept for the caller and frees the handle.
  ASSERT_TRUE(m.publish({8, "other", livekit::Encryption::NONE, std::nullopt, std::nullopt}));
  livekit::RequestResponse refused;
  refused.set_reason(livekit::RequestResponse::DUPLICATE_NAME);
  refused.mutable_publish_data_track()->set_pub_handle(8);
  ASSERT_TRUE(m.send_input(*publish_refusal(refused)));
  EXPECT_EQ(m.failure(8)->kind, PublishFailure::Kind::duplicate_name);
  EXPECT_FALSE(m.publication(8));
  EXPECT_EQ(m.published().size(), 1u) << "only accepted publications are listed";

  ASSERT_TRUE(m.unpublish(7));
  while (auto out = output.try_recv()) {
    if (auto* u = std::get_if<UnpublishRequest>(&*out)) {
      EXPECT_EQ(to_signal_request(*u).unpublish_data_track_request().pub_handle(), 7u);
    }
  }
  EXPECT_FALSE(m.push_frame(7, frame));
  EXPECT_TRUE(m.published().empty());
}

// A new session knows none of the old one's data tracks: ours are asked for
// again (accepted or still waiting; a refused one is not), and carry no frame
// until answered; those of others are reported gone, to be listed again by
// the new join, and their subscriber handles forgotten.
TEST(DataTrackManagers, ARestartAsksForOurTracksAgainAndForgetsTheOthers) {
  LocalDataTrackManager local;
  auto requests = local.output();
  ASSERT_TRUE(local.publish({1, "accepted", livekit::Encryption::NONE, std::nullopt, std::nullopt}));
  ASSERT_TRUE(local.publish({2, "waiting", livekit::Encryption::GCM, std::nullopt, std::nullopt}));
  ASSERT_TRUE(local.publish({3, "refused", livekit::Encryption::NONE, std::nullopt, std::nullopt}));
  livekit::PublishDataTrackResponse accepted;
  *accepted.mutable_info() = track(1, "DTR_1");
  ASSERT_TRUE(local.send_input(local_input_from(accepted).value()));
  livekit::RequestResponse refused;
  refused.set_reason(livekit::RequestResponse::NOT_ALLOWED);
  refused.mutable_publish_data_track()->set_pub_handle(3);
  ASSERT_TRUE(local.send_input(*publish_refusal(refused)));
  while (requests.try_recv()) {}

  ASSERT_TRUE(local.send_input(RestartInput{}));
  std::vector<std::pair<std::uint16_t, std::string>> asked;
  while (auto out = requests.try_recv()) {
    auto& r = std::get<PublishRequest>(*out);
    asked.emplace_back(r.handle, r.name);
    if (r.handle == 2) EXPECT_EQ(r.encryption, livekit::Encryption::GCM);
  }
  EXPECT_EQ(asked, (std::vector<std::pair<std::uint16_t, std::string>>{{1, "accepted"}, {2, "waiting"}}));
  EXPECT_FALSE(local.publication(1));
  EXPECT_TRUE(local.published().empty());
  EXPECT_FALSE(local.push_frame(1, DataTrackFrame{{std::make_shared<const std::string>("abc")}}));
  EXPECT_EQ(local.failure(3)->kind, PublishFailure::Kind::not_allowed);

  RemoteDataTrackManager remote;
  auto notices = remote.output();
  livekit::JoinResponse join;
  *join.add_other_participants() = participant("bob", {track(1, "DTR_a"), track(2, "DTR_b")});
  ASSERT_TRUE(remote.send_input(remote_input_from_join(join).value()));
  livekit::DataTrackSubscriberHandles handles;
  (*handles.mutable_sub_handles())[5].set_track_sid("DTR_a");
  ASSERT_TRUE(remote.send_input(remote_input_from(handles).value()));
  while (notices.try_recv()) {}
  ASSERT_TRUE(remote.send_input(RestartInput{}));
  std::vector<std::string> seen;
  while (auto out = notices.try_recv()) {
    auto& gone = std::get<RemoteTrackUnpublished>(*out);
    seen.push_back(gone.participant_identity + " -" + gone.track_sid);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"bob -DTR_a", "bob -DTR_b"}));
  EXPECT_TRUE(remote.publications().empty());
  EXPECT_FALSE(remote.track_of(5));
  // The new join lists bob's tracks again.
  ASSERT_TRUE(remote.send_input(remote_input_from_join(join).value()));
  EXPECT_EQ(remote.publications().at("bob").size(), 2u);
}

}  // namespace
}  // namespace tl::signal
