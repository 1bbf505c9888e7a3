// Texts the engine reads from and writes to the server: trickled candidates,
// the negotiated data-channel message limit, the join's WebRTC configuration.

#include <gtest/gtest.h>

#include "room/engine/ice_candidate_json.hpp"
#include "room/engine/rtc_session.hpp"

namespace tl::engine {
namespace {

TEST(IceCandidateJson, ReadsObjectsAndArraysAndRefusesBrokenForms) {
  struct Case {
    std::string text;
    bool ok;
    std::string mid;
    int index;
    std::string candidate;
  };
  const std::vector<Case> cases = {
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host"})", true, "0", 0,
       "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"},
      {R"({"candidate":"c","extra":[1,2],"sdpMLineIndex":2,"sdpMid":"audio0"})", true, "audio0", 2, "c"},
      {R"(["1",1,"c"])", true, "1", 1, "c"},
      {R"({"sdpMid":"0","candidate":"c"})", false, "", 0, ""},
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c","sdpMid":"1"})", false, "", 0, ""},
      {R"({"sdpMid":0,"sdpMLineIndex":0,"candidate":"c"})", false, "", 0, ""},
      {R"({"sdpMid":"0","sdpMLineIndex":4294967296,"candidate":"c"})", false, "", 0, ""},
      {R"({"sdpMid":"0","sdpMLineIndex":"0","candidate":"c"})", false, "", 0, ""},
      {R"(["1",1])", false, "", 0, ""},
      {"not json", false, "", 0, ""},
      {"42", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_ice_candidate_json(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r->sdp_mid, c.mid) << c.text;
    EXPECT_EQ(r->sdp_mline_index, c.index) << c.text;
    EXPECT_EQ(r->candidate, c.candidate) << c.text;
  }
}

TEST(IceCandidateJson, WritesMidIndexCandidateInThatOrder) {
  rtc::IceCandidate c{"0", 0, "candidate:1 1 UDP 2015363327 127.0.0.1 45719 typ host"};
  EXPECT_EQ(ice_candidate_json(c),
            R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 45719 typ host"})");
  auto back = parse_ice_candidate_json(ice_candidate_json(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->candidate, c.candidate);
}

TEST(MaxMessageSize, FirstLineDecidesCappedAt64000) {
  struct Case {
    std::string sdp;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", 64000},
      {"v=0\r\na=max-message-size:262144\r\n", 64000},
      {"v=0\r\na=max-message-size:16384\r\n", 16384},
      {"v=0\n  a=max-message-size: +1000 \n", 1000},
      {"v=0\r\na=max-message-size:lots\r\na=max-message-size:100\r\n", 64000},
      {"a=max-message-size:100\r\na=max-message-size:200\r\n", 100},
      {"a=max-message-size:99999999999999999999999\r\n", 64000},
      {"a=max-message-size:-5\r\n", 64000},
      {"a=max-message-size:\r\n", 64000},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiated_max_message_size(c.sdp), c.expected) << c.sdp;
}

TEST(RtcConfigFromJoin, ServerIceServersOnlyWhenCallerHasNoneAndRelayWhenForced) {
  livekit::JoinResponse join;
  auto* s = join.add_ice_servers();
  s->add_urls("turn:127.0.0.1:3478");
  s->set_username("user");
  s->set_credential("secret");
  join.mutable_client_configuration()->set_force_relay(static_cast<livekit::ClientConfigSetting>(2));

  rtc::RtcConfiguration caller;
  caller.ice_local_addresses = {"127.0.0.1"};
  auto from_server = rtc_config_from_join(join, caller);
  ASSERT_EQ(from_server.ice_servers.size(), 1u);
  EXPECT_EQ(from_server.ice_servers[0].urls[0], "turn:127.0.0.1:3478");
  EXPECT_EQ(from_server.ice_servers[0].username, "user");
  EXPECT_EQ(from_server.ice_servers[0].password, "secret");
  EXPECT_EQ(from_server.ice_transport_type, rtc::IceTransportsType::Relay);
  EXPECT_EQ(from_server.ice_local_addresses, caller.ice_local_addresses);
  EXPECT_TRUE(from_server.enable_sctp_snap);

  caller.ice_servers = {rtc::IceServer{{"stun:127.0.0.1:1"}, "", ""}};
  join.mutable_client_configuration()->set_force_relay(static_cast<livekit::ClientConfigSetting>(0));
  auto own = rtc_config_from_join(join, caller);
  ASSERT_EQ(own.ice_servers.size(), 1u);
  EXPECT_EQ(own.ice_servers[0].urls[0], "stun:127.0.0.1:1");
  EXPECT_EQ(own.ice_transport_type, rtc::IceTransportsType::All);
}

TEST(LocalParticipantIds, NeedsAParticipantSidStartingPA) {
  livekit::JoinResponse join;
  EXPECT_FALSE(local_participant_ids(join));
  join.mutable_participant()->set_sid("PA");
  EXPECT_FALSE(local_participant_ids(join));
  join.mutable_participant()->set_sid("XA_1");
  EXPECT_FALSE(local_participant_ids(join));
  join.mutable_participant()->set_sid("PA_1");
  join.mutable_participant()->set_identity("agent");
  auto ids = local_participant_ids(join);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->first, "PA_1");
  EXPECT_EQ(ids->second, "agent");
}

}  // namespace
}  // namespace tl::engine
