#include "daemon/engine_report.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace tl::daemon {
namespace {

using nlohmann::json;

TEST(AudioLevelPayload, LevelAndDbfsOfAWindow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    bool receiving;
    float peak;
    json level;
    std::int64_t dbfs;
  };
  const Case cases[] = {
      {true, 1.0f, 1.0, 0},
      {true, 0.5f, 0.5, -6},
      {true, 0.0f, 0.0, -80},
      {true, 0.00001f, static_cast<double>(0.00001f), -80},
      {false, 0.7f, 0.0, -80},  // nothing received: the peak does not count
      {true, nan, nullptr, -80},
      {true, inf, nullptr, -80},
      {true, 0.1f, static_cast<double>(0.1f), -20},
  };
  for (const auto& c : cases) {
    auto p = build_audio_level_payload("ch-1", c.receiving, c.peak);
    EXPECT_EQ(p.size(), 5u);
    EXPECT_EQ(p["avChannelId"], "ch-1");
    EXPECT_EQ(p["level"], c.level) << c.peak;
    EXPECT_EQ(p["dbfs"], c.dbfs) << c.peak;
    EXPECT_EQ(p["isReceivingAudio"], c.receiving);
    EXPECT_EQ(p["windowMs"], 250);
  }
}

ReportInputs streaming(float peak, std::uint32_t frames = 50) {
  ReportInputs in;
  in.connected = true;
  in.streaming_audio = true;
  in.room_name = "room";
  in.participant_identity = "id";
  in.participant_name = "name";
  in.av_channel_id = "ch-1";
  in.frames = frames;
  in.peak_bits = std::bit_cast<std::uint32_t>(peak);
  return in;
}

std::vector<std::string> names(const std::vector<EngineEmit>& emits) {
  std::vector<std::string> out;
  for (const auto& e : emits) out.push_back(e.first);
  return out;
}

TEST(EngineReport, StatusOnChangeLevelWhileStreamingOneClosingReport) {
  EngineReportState s;
  using V = std::vector<std::string>;
  // Idle: one status, then nothing.
  auto first = s.tick(ReportInputs{});
  ASSERT_EQ(names(first), V{"clientAgentStatusDidUpdate"});
  EXPECT_EQ(first[0].second, json({{"isStreaming", false},
                                   {"lkRoomName", nullptr},
                                   {"lkParticipantIdentity", nullptr},
                                   {"lkParticipantName", nullptr}}));
  EXPECT_TRUE(s.tick(ReportInputs{}).empty());

  // Connected and streaming: status once, a level every tick.
  auto on = s.tick(streaming(0.5f));
  ASSERT_EQ(names(on), (V{"clientAgentStatusDidUpdate", "clientAgentAudioLevelDidUpdate"}));
  EXPECT_EQ(on[0].second["lkRoomName"], "room");
  EXPECT_EQ(on[1].second["dbfs"], -6);
  auto silent = s.tick(streaming(0.0f, 0));
  ASSERT_EQ(names(silent), V{"clientAgentAudioLevelDidUpdate"});
  EXPECT_EQ(silent[0].second["isReceivingAudio"], false);

  // Connected without streaming: no level, but the closing one.
  auto stopped = streaming(0.0f);
  stopped.streaming_audio = false;
  auto closing = s.tick(stopped);
  ASSERT_EQ(names(closing), V{"clientAgentAudioLevelDidUpdate"});
  EXPECT_EQ(closing[0].second, build_audio_level_payload("ch-1", false, 0.0f));
  EXPECT_TRUE(s.tick(stopped).empty());

  // The same status again after "open".
  auto resend = stopped;
  resend.resend_status = true;
  EXPECT_EQ(names(s.tick(resend)), V{"clientAgentStatusDidUpdate"});

  // The channel removed while streaming: the closing report names the old one.
  s.tick(streaming(0.2f));
  auto moved = streaming(0.2f);
  moved.av_channel_id.reset();
  auto last = s.tick(moved);
  ASSERT_EQ(names(last), V{"clientAgentAudioLevelDidUpdate"});
  EXPECT_EQ(last[0].second["avChannelId"], "ch-1");
  EXPECT_EQ(last[0].second["isReceivingAudio"], false);
}

}  // namespace
}  // namespace tl::daemon
