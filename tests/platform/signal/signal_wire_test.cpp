// Our .proto files against byte fixtures written by hand from the protocol's
// field tables: a wrong field number or type shows up as a byte difference.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <sstream>

#include "livekit_models.pb.h"
#include "livekit_rtc.pb.h"

namespace {

std::string bytes(std::string_view hex) {
  std::string out;
  std::istringstream in{std::string(hex)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

std::string hex(const std::string& b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x} ", c);
  return out;
}

template <class M>
struct Fixture {
  const char* name;
  std::function<M()> build;
  const char* wire;
};

template <class M>
void check_round_trip(const Fixture<M>& f) {
  SCOPED_TRACE(f.name);
  M m = f.build();
  EXPECT_EQ(hex(m.SerializeAsString()), hex(bytes(f.wire)));
  M back;
  ASSERT_TRUE(back.ParseFromString(bytes(f.wire)));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(m, back)) << back.ShortDebugString();
}

TEST(SignalWire, RequestsEncodeToTheServersBytes) {
  using R = livekit::SignalRequest;
  const Fixture<R> fixtures[] = {
      {"ping_req",
       [] {
         R r;
         r.mutable_ping_req()->set_timestamp(1);
         r.mutable_ping_req()->set_rtt(2);
         return r;
       },
       "82 01 04 08 01 10 02"},
      {"leave",
       [] {
         R r;
         r.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
         return r;
       },
       "42 02 10 01"},
      {"mute",
       [] {
         R r;
         r.mutable_mute()->set_sid("TR_a");
         r.mutable_mute()->set_muted(true);
         return r;
       },
       "2a 08 0a 04 54 52 5f 61 10 01"},
      {"trickle to subscriber",
       [] {
         R r;
         r.mutable_trickle()->set_candidateinit("x");
         r.mutable_trickle()->set_target(livekit::SUBSCRIBER);
         return r;
       },
       "1a 05 0a 01 78 10 01"},
      {"add_track",
       [] {
         R r;
         auto* t = r.mutable_add_track();
         t->set_cid("c");
         t->set_type(livekit::AUDIO);
         t->set_disable_dtx(true);
         t->set_source(livekit::MICROPHONE);
         return r;
       },
       "22 07 0a 01 63 38 01 40 02"},
      {"offer",
       [] {
         R r;
         r.mutable_offer()->set_type("offer");
         r.mutable_offer()->set_sdp("v=0");
         return r;
       },
       "0a 0c 0a 05 6f 66 66 65 72 12 03 76 3d 30"},
      {"unsubscribe one track of one participant",
       [] {
         R r;
         auto* s = r.mutable_subscription();
         s->add_track_sids("TR_x");
         s->set_subscribe(false);
         auto* p = s->add_participant_tracks();
         p->set_participant_sid("PA_y");
         p->add_track_sids("TR_x");
         return r;
       },
       "32 14 0a 04 54 52 5f 78 1a 0c 0a 04 50 41 5f 79 12 04 54 52 5f 78"},
      {"update_data_subscription",
       [] {
         R r;
         auto* u = r.mutable_update_data_subscription()->add_updates();
         u->set_track_sid("DT");
         u->set_subscribe(true);
         return r;
       },
       "aa 01 08 0a 06 0a 02 44 54 10 01"},
      {"publish_data_track_request",
       [] {
         R r;
         r.mutable_publish_data_track_request()->set_pub_handle(1);
         r.mutable_publish_data_track_request()->set_name("t");
         return r;
       },
       "9a 01 05 08 01 12 01 74"},
  };
  for (const auto& f : fixtures) check_round_trip(f);
}

TEST(SignalWire, ResponsesDecodeFromTheServersBytes) {
  using R = livekit::SignalResponse;
  const Fixture<R> fixtures[] = {
      {"join",
       [] {
         R r;
         r.mutable_join()->mutable_participant()->set_sid("PA_x");
         r.mutable_join()->set_ping_timeout(15);
         r.mutable_join()->set_ping_interval(5);
         return r;
       },
       "0a 0c 12 06 0a 04 50 41 5f 78 50 0f 58 05"},
      {"refresh_token is a plain string",
       [] {
         R r;
         r.set_refresh_token("abc");
         return r;
       },
       "82 01 03 61 62 63"},
      {"pong_resp",
       [] {
         R r;
         r.mutable_pong_resp()->set_last_ping_timestamp(5);
         r.mutable_pong_resp()->set_timestamp(7);
         return r;
       },
       "a2 01 04 08 05 10 07"},
      {"reconnect",
       [] {
         R r;
         r.mutable_reconnect()->set_last_message_seq(7);
         return r;
       },
       "9a 01 02 20 07"},
      {"leave refusing a resume",
       [] {
         R r;
         r.mutable_leave()->set_reason(livekit::STATE_MISMATCH);
         r.mutable_leave()->set_action(livekit::LeaveRequest::RECONNECT);
         return r;
       },
       "42 04 10 06 18 02"},
      {"final trickle",
       [] {
         R r;
         r.mutable_trickle()->set_candidateinit("{}");
         r.mutable_trickle()->set_target(livekit::SUBSCRIBER);
         r.mutable_trickle()->set_final(true);
         return r;
       },
       "22 08 0a 02 7b 7d 10 01 18 01"},
      {"track_published",
       [] {
         R r;
         r.mutable_track_published()->set_cid("c");
         r.mutable_track_published()->mutable_track()->set_sid("TR_1");
         return r;
       },
       "32 0b 0a 01 63 12 06 0a 04 54 52 5f 31"},
      {"answer with a mid map",
       [] {
         R r;
         r.mutable_answer()->set_type("answer");
         (*r.mutable_answer()->mutable_mid_to_track_id())["0"] = "TR_1";
         return r;
       },
       "12 13 0a 06 61 6e 73 77 65 72 22 09 0a 01 30 12 04 54 52 5f 31"},
  };
  for (const auto& f : fixtures) check_round_trip(f);
}

TEST(SignalWire, DataPacketEncodesUserPayloadAndSequence) {
  const Fixture<livekit::DataPacket> f{"user packet",
                                       [] {
                                         livekit::DataPacket p;
                                         p.mutable_user()->set_payload("hi");
                                         p.mutable_user()->set_topic("t");
                                         p.set_sequence(1);
                                         return p;
                                       },
                                       "12 07 12 02 68 69 22 01 74 80 01 01"};
  check_round_trip(f);
}

TEST(SignalWire, UnknownVariantIsSkippedAndKnownOneRead) {
  livekit::SignalResponse r;
  // Field 99 (a variant of a newer server), then track_subscribed.
  ASSERT_TRUE(r.ParseFromString(bytes("98 06 01 ba 01 04 0a 02 54 52")));
  ASSERT_TRUE(r.has_track_subscribed());
  EXPECT_EQ(r.track_subscribed().track_sid(), "TR");
}

TEST(SignalWire, UnknownEnumNumberIsKept) {
  livekit::SignalResponse r;
  ASSERT_TRUE(r.ParseFromString(bytes("42 02 18 07")));
  ASSERT_TRUE(r.has_leave());
  EXPECT_EQ(static_cast<int>(r.leave().action()), 7);
}

}  // namespace
