// Another participant's track and the remote part of its publication: mute
// reaching the layer's track, and what setting and clearing a track reports.

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "platform/async/owner_check.hpp"
#include "platform/async/runtime.hpp"
#include "room/client/participant.hpp"
#include "room/client/remote_track.hpp"

namespace {

using namespace tl::room;

RemoteTrack track(const std::string& sid) {
  return RemoteTrack(std::make_shared<tl::rtc::RemoteTrack>("webrtc-" + sid, tl::rtc::MediaKind::Audio), sid, "mic",
                     nullptr);
}

TEST(RemoteTrack, AMuteChangeReachesTheLayerAndItsHandlerOnce) {
  auto t = track("TR_1");
  std::vector<std::string> reports;
  t.set_mute_handlers([&](const RemoteTrack& r) { reports.push_back("muted " + r.sid()); },
                      [&](const RemoteTrack& r) { reports.push_back("unmuted " + r.sid()); });
  const struct {
    bool muted;
    bool enabled_after;
    std::vector<std::string> reports;
  } steps[] = {
      {true, false, {"muted TR_1"}},
      {true, false, {}},
      {false, true, {"unmuted TR_1"}},
      {false, true, {}},
  };
  for (const auto& s : steps) {
    reports.clear();
    t.set_muted(s.muted);
    EXPECT_EQ(t.is_muted(), s.muted);
    EXPECT_EQ(t.rtc_track()->enabled(), s.enabled_after);
    EXPECT_EQ(reports, s.reports);
  }

  // The server's info: name and a valid sid, then its muted flag.
  livekit::TrackInfo info;
  info.set_sid("TR_9");
  info.set_name("microphone");
  info.set_muted(true);
  reports.clear();
  t.update_info(info);
  EXPECT_EQ(t.sid(), "TR_9");
  EXPECT_EQ(t.name(), "microphone");
  EXPECT_FALSE(t.rtc_track()->enabled());
  EXPECT_EQ(reports, std::vector<std::string>{"muted TR_9"});
  info.set_sid("XX_1");
  t.update_info(info);
  EXPECT_EQ(t.sid(), "TR_9") << "a sid without TR_ is kept out";
}

struct Recorder {
  std::vector<std::string> calls;
  void attach(const RemotePublicationPart& part) {
    part.track_subscribed().set([this](const RemoteTrack& t) { calls.push_back("subscribed " + t.sid()); });
    part.track_unsubscribed().set([this](const RemoteTrack& t) { calls.push_back("unsubscribed " + t.sid()); });
    part.subscription_status_changed().set([this](SubscriptionStatus a, SubscriptionStatus b) {
      calls.push_back("status " + std::to_string(int(a)) + "->" + std::to_string(int(b)));
    });
    part.permission_status_changed().set([this](PermissionStatus a, PermissionStatus b) {
      calls.push_back("permission " + std::to_string(int(a)) + "->" + std::to_string(int(b)));
    });
  }
};

TEST(RemotePublicationPart, SettingAndClearingATrackReportsWhatChanged) {
  RemotePublicationPart part(true);
  Recorder r;
  r.attach(part);
  EXPECT_EQ(part.subscription_status(), SubscriptionStatus::Desired);
  EXPECT_EQ(part.permission_status(), PermissionStatus::Allowed);

  auto a = track("TR_1"), b = track("TR_1");
  const struct {
    const char* what;
    std::optional<RemoteTrack> track;
    std::vector<std::string> calls;
    SubscriptionStatus after;
  } steps[] = {
      {"a track arrives", a, {"subscribed TR_1", "status 0->1"}, SubscriptionStatus::Subscribed},
      {"another track for it", b, {"unsubscribed TR_1", "subscribed TR_1"}, SubscriptionStatus::Subscribed},
      {"the track is cleared", std::nullopt, {"unsubscribed TR_1", "status 1->0"}, SubscriptionStatus::Desired},
      {"cleared again", std::nullopt, {}, SubscriptionStatus::Desired},
  };
  for (const auto& s : steps) {
    r.calls.clear();
    part.set_track(s.track);
    EXPECT_EQ(r.calls, s.calls) << s.what;
    EXPECT_EQ(part.subscription_status(), s.after) << s.what;
  }
  ASSERT_FALSE(part.track());

  // Not wanted: Unsubscribed whatever it holds.
  RemotePublicationPart unwanted(false);
  Recorder u;
  u.attach(unwanted);
  unwanted.set_track(a);
  EXPECT_EQ(u.calls, std::vector<std::string>{"subscribed TR_1"});
  EXPECT_EQ(unwanted.subscription_status(), SubscriptionStatus::Unsubscribed);
  ASSERT_TRUE(unwanted.track());
  EXPECT_TRUE(unwanted.track()->same_as(a));
  unwanted.set_allowed(false);
  EXPECT_EQ(unwanted.permission_status(), PermissionStatus::NotAllowed);
}

// Runs `f` on `where` and waits for it.
void run_there(const boost::asio::any_io_executor& where, const std::function<void()>& f) {
  std::promise<void> done;
  boost::asio::post(where, [&] {
    f();
    done.set_value();
  });
  done.get_future().get();
}

// A participant of a room hands the room's owner to each publication it
// adds and its remote part, and the part to each track it takes: from then
// on a write anywhere else stops the process, while reads stay free.
TEST(RemotePublicationPartDeathTest, ARoomsParticipantHandsItsOwnerToThePublicationAndItsTrack) {
  if (!tl::async::owner_checks_on()) GTEST_SKIP() << "owner checks are off in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto rt = tl::async::MultiThreadRuntime::build(1);
  ASSERT_TRUE(rt.has_value());
  const boost::asio::any_io_executor owner = boost::asio::make_strand((*rt)->executor());
  livekit::ParticipantInfo who;
  who.set_sid("PA_1");
  who.set_identity("remote");
  const Participant p(ParticipantInner::create(nullptr, who), nullptr);
  p.bind_owner(owner);
  livekit::TrackInfo info;
  info.set_sid("TR_1");
  info.set_type(livekit::AUDIO);
  auto pub = TrackPublication::create(info, false);
  ASSERT_TRUE(pub.has_value());
  const auto t = track("TR_1");

  run_there(owner, [&] {
    p.add_publication(*pub);
    pub->remote()->set_track(t);
    t.set_muted(true);
  });
  EXPECT_TRUE(pub->remote()->track()->is_muted());

  EXPECT_DEATH(pub->remote()->set_wanted(false),
               "owned state touched off its owner: RemotePublicationPart::set_wanted");
  EXPECT_DEATH(t.set_muted(false), "owned state touched off its owner: RemoteTrack::set_muted");
  info.set_muted(true);
  EXPECT_DEATH((void)pub->update_info(info), "owned state touched off its owner: TrackPublication::update_info");
}

}  // namespace
