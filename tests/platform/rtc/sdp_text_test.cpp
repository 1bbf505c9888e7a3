#include <gtest/gtest.h>

#include "platform/rtc/log_sink.hpp"
#include "platform/rtc/sdp_text.hpp"
#include "platform/rtc/types.hpp"

namespace {

using namespace tl::rtc;

const char* kOffer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio0\r\na=ssrc:42 msid:stream-1 webrtctransceiver0\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\na=sctp-port:5000\r\n";

TEST(SdpText, MidsInLineOrder) {
  EXPECT_EQ(sdp_text::mids(kOffer), (std::vector<std::string>{"audio0", "application1"}));
}

TEST(SdpText, MaxMessageSizeAddedOnceToApplicationSections) {
  std::string once = sdp_text::with_max_message_size(kOffer, 262144);
  EXPECT_NE(once.find("a=sctp-port:5000\r\na=max-message-size:262144\r\n"), std::string::npos);
  EXPECT_EQ(sdp_text::with_max_message_size(once, 262144), once);
  EXPECT_EQ(once.find("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio0\r\na=max"), std::string::npos);
}

TEST(SdpText, MsidFromSsrcOrMsidLines) {
  auto m = sdp_text::msid_of(kOffer, "audio0");
  EXPECT_EQ(m.stream_ids, std::vector<std::string>{"stream-1"});
  EXPECT_EQ(m.track_id, "webrtctransceiver0");
  auto n = sdp_text::msid_of("v=0\nm=audio 9 RTP/AVP 0\na=mid:0\na=msid:s t\n", "0");
  EXPECT_EQ(n.track_id, "t");
  EXPECT_TRUE(sdp_text::msid_of(kOffer, "nope").track_id.empty());
}

TEST(SdpText, RenameTrackTouchesOnlyWholeTrackIds) {
  std::string sdp = "a=ssrc:42 msid:s webrtctransceiver1\r\na=ssrc:43 msid:s webrtctransceiver10\r\n";
  EXPECT_EQ(sdp_text::rename_track(sdp, "webrtctransceiver1", "uuid"),
            "a=ssrc:42 msid:s uuid\r\na=ssrc:43 msid:s webrtctransceiver10\r\n");
}

TEST(SdpText, OpusNameInLowerCase) {
  EXPECT_EQ(sdp_text::lowercase_opus("a=rtpmap:111 OPUS/48000/2\r\na=fmtp:111 OPUS/x\r\na=rtpmap:96 VP8/90000\r\n"),
            "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 OPUS/x\r\na=rtpmap:96 VP8/90000\r\n");
}

TEST(SdpText, CandidatesAsGoogleWebrtcWritesThem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"candidate:1 1 UDP 2015363327 127.0.0.1 45719 typ host",
       "candidate:1 1 udp 2015363327 127.0.0.1 45719 typ host"},
      {"a=candidate:2 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active",
       "candidate:2 1 tcp 1015021823 127.0.0.1 9 typ host tcptype active"},
      {"candidate:4 1 udp 505413887 127.0.0.1 49183 typ relay raddr 127.0.0.1 rport 35469",
       "candidate:4 1 udp 505413887 127.0.0.1 49183 typ relay raddr 127.0.0.1 rport 35469"},
      {"garbage", "garbage"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(sdp_text::normalize_candidate(in), out);
}

TEST(LogSink, TurnCredentialsNeverReachTheLog) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"turn-server turn://agent:p%3Aa%2Fs@127.0.0.1:3478", "turn-server turn://<redacted>@127.0.0.1:3478"},
      {"uri \"turns://u:p@h:5349?transport=tcp\" set", "uri \"turns://<redacted>@h:5349?transport=tcp\" set"},
      {"turn://host-only:3478 stays", "turn://host-only:3478 stays"},
      {"two turn://a:b@x and turn://c:d@y", "two turn://<redacted>@x and turn://<redacted>@y"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(redact_credentials(in), out);
}

TEST(SessionDescriptionParse, RejectsWhatIsNotSdp) {
  EXPECT_TRUE(SessionDescription::parse(SdpType::Offer, kOffer));
  EXPECT_FALSE(SessionDescription::parse(SdpType::Offer, "hello"));
  EXPECT_FALSE(SessionDescription::parse(SdpType::Offer, ""));
}

}  // namespace
