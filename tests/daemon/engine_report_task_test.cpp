// The Engine report task over a real link to the fake Engine.

#include <gtest/gtest.h>

#include <bit>

#include "audio/audio_controller.hpp"
#include "core/state/live_agent_state.hpp"
#include "daemon/engine_report.hpp"
#include "daemon/socket_transport.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/spawn.hpp"
#include "support/fake_backend.hpp"

namespace tl::daemon {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::EngineEvents;
using test::FakeBackend;

class NoHooks : public audio::LiveKitPlatformHooks {
 public:
  void on_status_changed(const audio::LiveKitStatus&) override {}
  boost::asio::awaitable<Result<>> check_microphone_permission() override { co_return Result<>{}; }
};

std::vector<json> emitted(const EngineEvents& all, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : test::engine_events_of(all, "emit", [&](const json& e) { return e["event"] == name; }))
    out.push_back(e["args"][0]);
  return out;
}

TEST(EngineReportTask, StatusOnChangeLevelsWhileStreamingAndOneClosingReport) {
  FakeBackend engine(json{{"routes", json::array()}}, std::nullopt, test::EngineOptions{});
  auto rt = async::MultiThreadRuntime::build(2);
  ASSERT_TRUE(rt);
  auto runtime = std::move(*rt);
  auto transport = SocketTransport::start(10s, make_socket_connector({}));
  ASSERT_TRUE(transport);
  auto session = runtime->block_on((*transport)->connect(engine.base_url() + "/socket.io/", "tok-A"));
  ASSERT_TRUE(session && *session);

  core::AgentState state;
  state.session_token = "tok-A";
  state.is_session_valid = true;
  state.av_channel_id = "ch-1";
  auto live = std::make_shared<core::LiveAgentState>();
  live->value = state;
  auto [tx, rx] = audio::LiveKitCommandQueue::create();
  auto status = std::make_shared<audio::LiveKitStatusCell>();
  auto level = std::make_shared<audio::AudioLevel>();
  auto controller = std::make_shared<audio::AudioController>(tx, status, level);
  NoHooks hooks;
  status->update(hooks, [](audio::LiveKitStatus& s) {
    s.connected = true;
    s.streaming_audio = true;
    s.room_name = "room-1";
    s.participant_identity = "agent-1";
  });
  level->peak = std::bit_cast<std::uint32_t>(0.5f);
  level->frames = 12;

  auto task = async::spawn(runtime->executor(), run_engine_report(controller, live, make_engine_emitter(*transport)),
                           "engine report");
  auto levels_at_least = [&](std::size_t n) {
    return engine.wait_engine(
        [&](const EngineEvents& all) { return emitted(all, "clientAgentAudioLevelDidUpdate").size() >= n; }, 10s);
  };
  ASSERT_TRUE(levels_at_least(3));
  auto all = engine.engine_events();
  auto statuses = emitted(all, "clientAgentStatusDidUpdate");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], json({{"isStreaming", true},
                               {"lkRoomName", "room-1"},
                               {"lkParticipantIdentity", "agent-1"},
                               {"lkParticipantName", nullptr}}));
  auto levels = emitted(all, "clientAgentAudioLevelDidUpdate");
  EXPECT_EQ(levels[0], build_audio_level_payload("ch-1", true, 0.5f));
  for (const auto& l : levels) EXPECT_EQ(l.size(), 5u) << l;
  EXPECT_EQ(levels[1]["isReceivingAudio"], false);  // nothing since the first window

  // The link opened again: the same status once more.
  controller->resend_status() = true;
  ASSERT_TRUE(engine.wait_engine(
      [&](const EngineEvents& all) { return emitted(all, "clientAgentStatusDidUpdate").size() >= 2; }, 10s));

  // Streaming ends: the closing level report, then no more.
  status->update(hooks, [](audio::LiveKitStatus& s) { s.streaming_audio = false; });
  auto level_count = [&] { return emitted(engine.engine_events(), "clientAgentAudioLevelDidUpdate").size(); };
  bool quiet = false;
  for (int i = 0; i < 10 && !quiet; ++i) {
    auto seen = level_count();
    quiet = !engine.wait_engine(
        [&](const EngineEvents& all) { return emitted(all, "clientAgentAudioLevelDidUpdate").size() > seen; }, 1s);
  }
  ASSERT_TRUE(quiet);
  EXPECT_EQ(emitted(engine.engine_events(), "clientAgentAudioLevelDidUpdate").back(),
            build_audio_level_payload("ch-1", false, 0.0f));

  task.abort();
  (void)runtime->block_on(task.join());
  (*transport)->shutdown();
}

}  // namespace
}  // namespace tl::daemon
