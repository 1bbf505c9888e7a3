// The whole audio path of a stream: the LiveKit manager, the capture start
// over PortAudio from a private PulseAudio server playing 440 Hz, the room
// client, and the test SFU decoding what arrives.

#include <gtest/gtest.h>

#include "audio/audio_controller.hpp"
#include "audio/audio_test_support.hpp"
#include "audio/capture_start.hpp"
#include "audio/room_client_connector.hpp"
#include "audio/scripted_room.hpp"
#include "platform/audio_io/port_audio_host.hpp"
#include "platform/signal/sfu_process.hpp"
#include "support/pulse_fixture.hpp"

namespace tl::audio {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Json = nlohmann::json;

const std::string kToken = "eyJ.manager-real-capture.sig";

TEST(LiveKitManagerRealCapture, TheFixturesToneReachesTheSfu) {
  // First: ALSA and PortAudio read their configuration once per process.
  tl::test::PulseFixture pulse;
  // The sine source renders seconds ahead in bursts; a player into the null
  // sink, captured from its monitor, arrives in real time as a microphone does.
  ASSERT_TRUE(pulse.start_player("440", 30, 0.5));
  tl::test::SfuProcess sfu(kToken);
  auto live = std::make_shared<tl::core::LiveAgentState>();
  set_live_state(*live, signed_in_state("real-capture"));
  StreamKey key = live_key(*live);

  LiveKitManagerSetup setup;
  setup.live = live;
  setup.streams = std::make_shared<StreamScopeCell>();
  setup.rooms = std::make_shared<RoomClientConnector>(std::vector<std::string>{"127.0.0.1"});
  setup.hooks = std::make_shared<RecordingHooks>(std::make_shared<Journal>());
  CaptureOptions capture;
  capture.live = live;
  capture.host = audio_io::make_port_audio_host();
  setup.make_audio_starter = capture_starter_factory(std::move(capture));
  auto started = AudioController::start(std::move(setup));
  ASSERT_TRUE(started) << started.error().full();
  auto controller = *started;

  LiveKitCommand start{LiveKitCommand::StartStream{StreamLease(key, async::CancelToken()), sfu.url(), kToken,
                                                   std::string("test_monitor")}};
  ASSERT_TRUE(controller->send(std::move(start)));
  auto tone =
      sfu.wait_for([](const Json& e) { return e.value("event", "") == "tone" && e.value("frequency", 0.0) > 0; }, 30s);
  ASSERT_FALSE(tone.is_null()) << "no tone reached the SFU";
  EXPECT_NEAR(tone["frequency"].get<double>(), 440.0, 440.0 * 0.02);
  EXPECT_TRUE(controller->status().streaming_audio);
  EXPECT_TRUE(controller->close_and_wait(20s));
}

}  // namespace
}  // namespace tl::audio
