// The LiveKit manager with the room client against the test SFU on
// loopback: a stream start publishes a 440 Hz source the SFU decodes, the
// status names the room and the participant, and the stream's end leaves
// the room.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "audio/audio_controller.hpp"
#include "audio/audio_test_support.hpp"
#include "audio/room_client_connector.hpp"
#include "audio/scripted_room.hpp"
#include "platform/signal/sfu_process.hpp"
#include "support/tone_feeder.hpp"

namespace tl::audio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;
using Json = nlohmann::json;

const std::string kToken = "eyJ.manager-real-room.sig";

asio::awaitable<void> feed_until(async::CancelToken token, std::shared_ptr<rtc::AudioSource> source) {
  tl::test::ToneFeeder feeder(std::move(source), 440);
  co_await token.cancelled();
}

// Publishes a mono source fed with 440 Hz until the room's audio stops.
class ToneStarter : public AudioStarter {
 public:
  asio::awaitable<bool> start(ActiveRoom& room, std::optional<std::string>, std::shared_ptr<LiveKitStatusCell> status,
                              std::shared_ptr<LiveKitPlatformHooks> hooks) override {
    auto source = rtc::AudioSource::create(48000, 1, 20);
    std::string name = "audio";
    auto publishing = room.room->publish_audio_track(std::move(name), source);
    auto published = co_await std::move(publishing);
    if (!published) co_return false;
    room.published_sid = *published;
    auto executor = co_await asio::this_coro::executor;
    std::string task_name = "tone";
    room.audio_tasks.pump = async::spawn(executor, feed_until(room.audio_tasks.token, source), std::move(task_name));
    status->update(*hooks, [](LiveKitStatus& s) { s.streaming_audio = true; });
    co_return true;
  }
  // The tone never stops delivering.
  asio::awaitable<void> wait_for_capture(CaptureConfig capture) override {
    CaptureConfig taken(std::move(capture));
    co_return;
  }
};

LiveKitCommand start_stream(StreamLease lease, std::string url) {
  return LiveKitCommand{LiveKitCommand::StartStream{std::move(lease), std::move(url), kToken, std::nullopt}};
}
LiveKitCommand end_stream(StreamLease lease) { return LiveKitCommand{LiveKitCommand::EndStream{std::move(lease)}}; }

TEST(LiveKitManagerRealRoom, AStreamPublishesTheToneAndItsEndLeavesTheRoom) {
  tl::test::SfuProcess sfu(kToken, {{"name", "Agent Display"}});
  auto mark = tl::test::LogCapture::installed().mark();
  auto agent_state = std::make_shared<tl::core::LiveAgentState>();
  set_live_state(*agent_state, signed_in_state("real-room"));
  StreamKey key = live_key(*agent_state);

  auto journal = std::make_shared<Journal>();
  auto hooks = std::make_shared<RecordingHooks>(journal);
  LiveKitManagerSetup setup;
  setup.live = agent_state;
  setup.streams = std::make_shared<StreamScopeCell>();
  setup.rooms = std::make_shared<RoomClientConnector>(std::vector<std::string>{"127.0.0.1"});
  setup.hooks = hooks;
  setup.make_audio_starter = [](std::shared_ptr<AudioLevel>) { return std::make_unique<ToneStarter>(); };
  auto started = AudioController::start(std::move(setup));
  ASSERT_TRUE(started) << started.error().full();
  auto controller = *started;

  ASSERT_TRUE(controller->send(start_stream(StreamLease(key, async::CancelToken()), sfu.url())));
  auto tone = sfu.wait_event("tone", 20s);
  ASSERT_FALSE(tone.is_null()) << "no tone reached the SFU";
  EXPECT_NEAR(tone["frequency"].get<double>(), 440.0, 440.0 * 0.02);
  LiveKitStatus live = controller->status();
  EXPECT_TRUE(live.connected);
  EXPECT_TRUE(live.streaming_audio);
  EXPECT_EQ(live.room_name, "test-room");
  EXPECT_EQ(live.participant_identity, "agent");
  EXPECT_EQ(live.participant_name, "Agent Display");

  auto before_end = sfu.mark();
  ASSERT_TRUE(controller->send(end_stream(StreamLease(key, async::CancelToken()))));
  auto leave =
      sfu.wait_for([](const Json& e) { return e.value("event", "") == "request" && e.value("kind", "") == "leave"; },
                   20s, before_end);
  EXPECT_FALSE(leave.is_null());
  EXPECT_FALSE(sfu.wait_event("ws_closed", 20s, before_end).is_null());
  EXPECT_TRUE(controller->close_and_wait(20s));
  LiveKitStatus after = controller->status();
  EXPECT_FALSE(after.connected);
  EXPECT_FALSE(after.streaming_audio);
  EXPECT_FALSE(after.room_name);
  EXPECT_TRUE(tl::test::no_secret_logged({kToken}, mark));
}

}  // namespace
}  // namespace tl::audio
