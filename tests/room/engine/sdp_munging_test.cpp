#include <gtest/gtest.h>

#include "room/engine/sdp_munging.hpp"

namespace {

using namespace tl::engine;

struct Case {
  const char* what;
  std::string in;
  std::string out;
};

TEST(SdpLineEnding, CrLfAnywhereWins) {
  EXPECT_EQ(sdp_line_ending("a\nb\r\nc"), "\r\n");
  EXPECT_EQ(sdp_line_ending("a\nb\n"), "\n");
  EXPECT_EQ(sdp_line_ending(""), "\n");
}

TEST(MungeInactiveToRecvonly, Cases) {
  const Case cases[] = {
      {"rtp section, lf", "v=0\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=inactive\n",
       "v=0\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=recvonly\n"},
      {"crlf kept, final one too", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=inactive\r\n",
       "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\n"},
      {"trailing blank replaced without it", "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=inactive \n",
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=recvonly\n"},
      {"application section keeps inactive", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=inactive\n",
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=inactive\n"},
      {"session level untouched", "v=0\na=inactive\nm=audio 9 RTP/AVP 0\n", "v=0\na=inactive\nm=audio 9 RTP/AVP 0\n"},
      {"final line ending added", "m=audio 9 RTP/AVP 0\na=inactive", "m=audio 9 RTP/AVP 0\na=recvonly\n"},
      {"sendonly untouched", "m=audio 9 RTP/AVP 0\na=sendonly\n", "m=audio 9 RTP/AVP 0\na=sendonly\n"},
      {"rtp after application", "m=application 9 UDP/DTLS/SCTP x\na=inactive\nm=audio 9 RTP/AVP 0\na=inactive\n",
       "m=application 9 UDP/DTLS/SCTP x\na=inactive\nm=audio 9 RTP/AVP 0\na=recvonly\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(munge_inactive_to_recvonly(c.in), c.out) << c.what;
}

TEST(MungeOpusStereo, Cases) {
  const std::string map = "a=rtpmap:111 opus/48000/2\r\n";
  const Case cases[] = {
      {"appended", map + "a=fmtp:111 minptime=10;useinbandfec=1\r\n",
       map + "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1\r\n"},
      {"stereo=0 kept", map + "a=fmtp:111 minptime=10;stereo=0\r\n", map + "a=fmtp:111 minptime=10;stereo=0\r\n"},
      {"1111 is not 111", map + "a=fmtp:1111 minptime=10\r\n", map + "a=fmtp:1111 minptime=10\r\n"},
      {"no opus: unchanged, no ending added", "a=rtpmap:0 PCMU/8000\na=fmtp:0 x=1",
       "a=rtpmap:0 PCMU/8000\na=fmtp:0 x=1"},
      {"short codec token is not opus", "a=rtpmap:111 opus/4800\na=fmtp:111 a=1",
       "a=rtpmap:111 opus/4800\na=fmtp:111 a=1"},
      {"upper case OPUS is not opus", "a=rtpmap:111 OPUS/48000/2\na=fmtp:111 a=1\n",
       "a=rtpmap:111 OPUS/48000/2\na=fmtp:111 a=1\n"},
      {"two opus types", "a=rtpmap:111 opus/48000/2\na=rtpmap:63 opus/48000/2\na=fmtp:63 a=1\na=fmtp:111 b=2",
       "a=rtpmap:111 opus/48000/2\na=rtpmap:63 opus/48000/2\na=fmtp:63 a=1;stereo=1\na=fmtp:111 b=2;stereo=1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(munge_opus_stereo(c.in), c.out) << c.what;
}

TEST(MungeStartBitrate, Cases) {
  const std::string vp8 = "a=rtpmap:96 VP8/90000\n";
  const Case cases[] = {
      {"existing value replaced", vp8 + "a=fmtp:96 x-google-start-bitrate=100;foo=1\n",
       vp8 + "a=fmtp:96 x-google-start-bitrate=900;foo=1\n"},
      {"existing value at end replaced", vp8 + "a=fmtp:96 foo=1;x-google-start-bitrate=100\n",
       vp8 + "a=fmtp:96 foo=1;x-google-start-bitrate=900\n"},
      {"appended", vp8 + "a=fmtp:96 max-fr=30\n", vp8 + "a=fmtp:96 max-fr=30;x-google-start-bitrate=900\n"},
      {"new line right after rtpmap", vp8 + "a=rtcp-fb:96 nack\n",
       vp8 + "a=fmtp:96 x-google-start-bitrate=900\na=rtcp-fb:96 nack\n"},
      {"audio only: unchanged", "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10",
       "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10"},
      {"H264 at another clock rate is not video", "a=rtpmap:102 H264/9000\n", "a=rtpmap:102 H264/9000\n"},
      {"lower-case codec is not video", "a=rtpmap:96 vp8/90000\n", "a=rtpmap:96 vp8/90000\n"},
      {"H265 and AV1", "a=rtpmap:45 AV1/90000\r\na=rtpmap:49 H265/90000\r\na=fmtp:49 level-id=93\r\n",
       "a=rtpmap:45 AV1/90000\r\na=fmtp:45 x-google-start-bitrate=900\r\na=rtpmap:49 H265/90000\r\n"
       "a=fmtp:49 level-id=93;x-google-start-bitrate=900\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(munge_start_bitrate(c.in, 900), c.out) << c.what;
}

// A text that mixes "\r\n" with lone "\n" (and has a stray "\r"): every
// line keeps its own ending, and a second pass changes nothing.
TEST(Munging, MixedLineEndingsAreKeptPerLine) {
  using Munge = std::string (*)(std::string_view);
  const struct {
    const char* what;
    Munge munge;
    std::string in;
    std::string out;
  } cases[] = {
      {"start bitrate appended", [](std::string_view s) { return munge_start_bitrate(s, 900); },
       "v=0\r\na=rtpmap:96 VP8/90000\na=fmtp:96 max-fr=30\r\na=x\r\r\n",
       "v=0\r\na=rtpmap:96 VP8/90000\na=fmtp:96 max-fr=30;x-google-start-bitrate=900\r\na=x\r\r\n"},
      {"start bitrate line inserted", [](std::string_view s) { return munge_start_bitrate(s, 900); },
       "v=0\r\na=rtpmap:96 VP8/90000\na=rtcp-fb:96 nack\r\n",
       "v=0\r\na=rtpmap:96 VP8/90000\na=fmtp:96 x-google-start-bitrate=900\na=rtcp-fb:96 nack\r\n"},
      {"start bitrate after a last line", [](std::string_view s) { return munge_start_bitrate(s, 900); },
       "v=0\na=x\r\na=rtpmap:96 VP8/90000",
       "v=0\na=x\r\na=rtpmap:96 VP8/90000\r\na=fmtp:96 x-google-start-bitrate=900\r\n"},
      {"stray CR inside a line", [](std::string_view s) { return munge_start_bitrate(s, 900); },
       "a=rtpmap:96 VP8/90000\r\na=fmtp:96 a=1\rb=2\n",
       "a=rtpmap:96 VP8/90000\r\na=fmtp:96 a=1\rb=2;x-google-start-bitrate=900\n"},
      {"stereo", munge_opus_stereo, "a=rtpmap:111 opus/48000/2\na=fmtp:111 a=1\r\nb=1\n",
       "a=rtpmap:111 opus/48000/2\na=fmtp:111 a=1;stereo=1\r\nb=1\n"},
      {"recvonly", munge_inactive_to_recvonly, "v=0\r\nm=audio 9 RTP/AVP 0\na=inactive\n",
       "v=0\r\nm=audio 9 RTP/AVP 0\na=recvonly\n"},
  };
  for (const auto& c : cases) {
    std::string once = c.munge(c.in);
    EXPECT_EQ(once, c.out) << c.what;
    EXPECT_EQ(c.munge(once), once) << c.what;
  }
}

TEST(StartBitrateKbps, Cases) {
  const std::pair<std::uint64_t, std::optional<std::uint32_t>> cases[] = {
      {0, std::nullopt},
      {299999, std::nullopt},
      {300000, 270},
      {300999, 270},
      {500000, 450},
      {1111000, 1000},
      {2500000, 1000},
      {1110000, 999},
      // Only the low 32 bits of the kbps count: 2^32 kbit/s wraps to 0.
      {4294967296000ULL, std::nullopt},
  };
  for (const auto& [target, start] : cases) EXPECT_EQ(start_bitrate_kbps(target), start) << target;
}

}  // namespace
