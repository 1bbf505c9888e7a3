#include "audio/live_kit_manager.hpp"
#include "audio/room_client_connector.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio_controller.hpp"
#include "audio/audio_test_support.hpp"
#include "audio/capture_start.hpp"
#include "audio/scripted_room.hpp"
#include "audio/stream_scope.hpp"
#include "support/fake_audio_host.hpp"

namespace tl::audio {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Entries = std::vector<std::string>;

LiveKitCommand start_stream(StreamLease lease, std::string url = "wss://lk.test",
                            std::optional<std::string> device = std::nullopt) {
  return LiveKitCommand{LiveKitCommand::StartStream{std::move(lease), std::move(url), "lk-token", std::move(device)}};
}

LiveKitCommand command(auto value) { return LiveKitCommand{std::move(value)}; }

// One manager thread with scripted room, starter and hooks. The journal is
// read after the thread has ended, when it can no longer change.
class Rig {
 public:
  Rig() {
    log_mark = test::LogCapture::installed().mark();
    static int session = 0;
    set_live_state(*live, signed_in_state("manager-" + std::to_string(++session)));
    key = live_key(*live);
  }
  ~Rig() { finish(); }

  void start() {
    LiveKitManagerSetup setup;
    setup.live = live;
    setup.streams = streams;
    setup.rooms = rooms;
    setup.hooks = hooks;
    setup.make_audio_starter = [script = starter, journal = journal](std::shared_ptr<AudioLevel>) {
      return std::make_unique<ScriptedStarter>(script, journal);
    };
    if (microphones) {
      CaptureOptions capture;
      capture.live = live;
      capture.host = microphones;
      capture.env = [] { return CaptureEnv{}; };
      setup.make_audio_starter = capture_starter_factory(std::move(capture));
    }
    // Long enough for a loaded machine, short enough to wait out.
    setup.limits = LiveKitLimits{1s, 1s, 1s, 1s, 1s, 1s};
    auto started = AudioController::start(std::move(setup));
    ASSERT_TRUE(started) << started.error().full();
    controller = *started;
  }

  // A lease on the live key of its own, outside the scope.
  StreamLease lease() const { return StreamLease(key, async::CancelToken()); }

  void send(LiveKitCommand c) { ASSERT_TRUE(controller->send(std::move(c))); }

  // Ends the channel (queued commands are still handled) and joins the thread.
  void finish() {
    if (!controller) return;
    EXPECT_TRUE(controller->close_and_wait(20s));
    controller.reset();
  }

  Entries logged() const { return logged_since(log_mark); }

  // The agent's live state, the rig's own.
  std::shared_ptr<core::LiveAgentState> live = std::make_shared<core::LiveAgentState>();
  std::shared_ptr<StreamScopeCell> streams = std::make_shared<StreamScopeCell>();
  std::size_t log_mark = 0;
  StreamKey key;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<ScriptedRooms> rooms = std::make_shared<ScriptedRooms>(journal);
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>(journal);
  std::shared_ptr<StarterScript> starter = std::make_shared<StarterScript>();
  // When set, the capture's own starter over these devices replaces the
  // scripted one.
  std::shared_ptr<test::FakeAudioHost> microphones;
  std::shared_ptr<AudioController> controller;
};

TEST(LiveKitManager, StartStreamConnectsPublishesAndReleasesTheScope) {
  Rig rig;
  StreamLease lease = [&] {
    auto scope = rig.streams->lock();
    return *scope->accept_event_start(rig.key, "ev", false);
  }();
  rig.start();
  rig.send(start_stream(std::move(lease), "wss://lk.test", "USB Mic"));
  ASSERT_TRUE(rig.journal->wait_for("status", 3));
  LiveKitStatus live = rig.controller->status();
  rig.finish();

  EXPECT_EQ(rig.journal->entries(),
            (Entries{"status", "connect wss://lk.test", "status", "start USB Mic", "publish TR_1_1", "status",
                     "pump ended", "unpublish TR_1_1", "status", "close room-1", "status"}));
  EXPECT_TRUE(rig.logged().empty());

  auto statuses = rig.hooks->statuses();
  ASSERT_EQ(statuses.size(), 5u);
  const LiveKitStatus& connected = statuses[1];
  EXPECT_TRUE(connected.connected);
  EXPECT_FALSE(connected.streaming_audio);
  EXPECT_EQ(connected.room_name, "room-1");
  EXPECT_EQ(connected.participant_identity, "agent-1");
  EXPECT_EQ(connected.participant_name, "Agent 1");
  ASSERT_TRUE(connected.last_connected_at_unix);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_NEAR(static_cast<double>(*connected.last_connected_at_unix), static_cast<double>(now.count()), 60.0);
  EXPECT_TRUE(statuses[2].streaming_audio);
  EXPECT_EQ(live, statuses[2]);

  LiveKitStatus reset;
  reset.last_connected_at_unix = connected.last_connected_at_unix;
  EXPECT_EQ(statuses.back(), reset);

  // The release step ended the scope's active publish.
  EXPECT_FALSE(rig.streams->lock()->stream_active);
}

TEST(LiveKitManager, StaleOrWithdrawnLeaseIsDroppedWithoutRelease) {
  for (bool withdrawn : {false, true}) {
    SCOPED_TRACE(withdrawn ? "withdrawn" : "stale");
    Rig rig;
    StreamLease lease = [&] {
      auto scope = rig.streams->lock();
      return *scope->accept_event_start(rig.key, "ev", false);
    }();
    if (withdrawn) {
      lease.cancel();
    } else {
      run_to_end(bump_live_revision(*rig.live));
    }
    rig.start();
    rig.send(start_stream(std::move(lease)));
    rig.finish();
    // Only the reset of the channel's end.
    EXPECT_EQ(rig.journal->entries(), Entries{"status"});
    EXPECT_TRUE(rig.streams->lock()->stream_active);
  }
}

// How one scenario drives the manager, and what it must have seen once the
// thread has ended.
struct Scenario {
  const char* name;
  std::function<void(Rig&)> run;
  Entries journal;
  Entries log;
  // A room that fails while its audio start is finishing is unpublished by
  // the start and then closed, which reports the stop twice; the test cannot
  // see from outside when the start has finished, so it accepts either.
  Entries journal_if_failed_during_start = {};
};

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> table = {
      {"connect that hangs",
       [](Rig& rig) {
         rig.rooms->script(RoomScript{.connect = Answer::hang});
         rig.send(start_stream(rig.lease()));
       },
       {"status", "connect wss://lk.test", "status"},
       {"LiveKit connect timed out"}},
      {"connect that fails",
       [](Rig& rig) {
         rig.rooms->script(RoomScript{.connect = Answer::fail,
                                      .connect_error = room::RoomError(engine::EngineError::connection("401"))});
         rig.send(start_stream(rig.lease()));
       },
       {"status", "connect wss://lk.test", "status"},
       {"LiveKit connect failed: engine: connection error: 401"}},
      {"microphone permission refused",
       [](Rig& rig) {
         rig.hooks->refuse_permission("denied by the user");
         rig.send(start_stream(rig.lease()));
       },
       {"status", "status"},
       {"Microphone permission not granted: denied by the user"}},
      {"lease stale while connecting: closed silently, status untouched",
       [](Rig& rig) {
         rig.rooms->script(RoomScript{.during_connect = [live = rig.live] { return bump_live_revision(*live); }});
         rig.send(start_stream(rig.lease()));
       },
       {"status", "connect wss://lk.test", "close room-1", "status"},
       {}},
      {"lease stale while audio starts: connected, then reset",
       [](Rig& rig) {
         rig.starter->during_start = [live = rig.live] { return bump_live_revision(*live); };
         rig.send(start_stream(rig.lease()));
       },
       {"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "status", "pump ended",
        "unpublish TR_1_1", "status", "close room-1", "status", "status"},
       {}},
      {"EndStream: audio tasks, unpublish, close, reset in order",
       [](Rig& rig) {
         StreamLease lease = rig.lease();
         rig.send(start_stream(lease.clone()));
         rig.send(command(LiveKitCommand::EndStream{std::move(lease)}));
       },
       {"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "status", "pump ended",
        "unpublish TR_1_1", "status", "close room-1", "status", "status"},
       {}},
      {"a pump that ignores its token is aborted and the close goes on",
       [](Rig& rig) {
         rig.starter->answer = StartAnswer::publish_stubborn;
         rig.send(start_stream(rig.lease()));
         rig.send(command(LiveKitCommand::Disconnect{}));
       },
       {"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "status", "pump ended",
        "unpublish TR_1_1", "status", "close room-1", "status", "status"},
       {"task 'pump' cancelled"}},
      {"EndStream with a stale lease leaves the room",
       [](Rig& rig) {
         rig.send(start_stream(rig.lease()));
         StreamLease other = rig.lease();
         other.cancel();
         rig.send(command(LiveKitCommand::EndStream{std::move(other)}));
         rig.send(command(LiveKitCommand::RecheckRoom{}));
       },
       {"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "status", "pump ended",
        "unpublish TR_1_1", "status", "close room-1", "status"},
       {}},
      {"Disconnected closes the room before the next queued command",
       [](Rig& rig) {
         // The audio start holds the manager until the room's token is
         // cancelled, with a command queued meanwhile.
         rig.starter->answer = StartAnswer::publish_until_cancelled;
         rig.send(start_stream(rig.lease()));
         ASSERT_TRUE(rig.journal->wait_for("publish TR_1_1"));
         {
           std::lock_guard lock(rig.starter->mutex);
           rig.starter->answer = StartAnswer::publish;
         }
         rig.send(command(LiveKitCommand::Connect{"wss://second", "lk-token-2", std::nullopt}));
         rig.rooms->room(1)->emit(RoomNotice{});
         rig.rooms->room(1)->emit(RoomNotice{RoomNotice::Kind::disconnected, {}, {}});
       },
       // The start still running when the room goes is given up: no pump.
       {"status",         "connect wss://lk.test",
        "status",         "start <default>",
        "publish TR_1_1", "unpublish TR_1_1",
        "status",         "status",
        "close room-1",   "status",
        "status",         "connect wss://second",
        "status",         "start <default>",
        "publish TR_2_1", "status",
        "pump ended",     "unpublish TR_2_1",
        "status",         "close room-2",
        "status"},
       {}},
      {"room events ending close the room",
       [](Rig& rig) {
         rig.send(start_stream(rig.lease()));
         ASSERT_TRUE(rig.journal->wait_for("publish TR_1_1"));
         rig.rooms->room(1)->end_events();
         ASSERT_TRUE(rig.journal->wait_for("close room-1"));
       },
       {"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "status", "pump ended",
        "unpublish TR_1_1", "status", "close room-1", "status", "status"},
       {},
       {"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "status", "pump ended",
        "unpublish TR_1_1", "status", "status", "close room-1", "status", "status"}},
      {"the room could not publish the microphone again after a reconnection: the room is closed",
       [](Rig& rig) {
         rig.send(start_stream(rig.lease()));
         ASSERT_TRUE(rig.journal->wait_for("status", 3));
         rig.rooms->room(1)->emit(RoomNotice{RoomNotice::Kind::track_lost, "TR_1_1", {}});
         ASSERT_TRUE(rig.journal->wait_for("close room-1"));
       },
       {"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "status", "pump ended",
        "unpublish TR_1_1", "status", "close room-1", "status", "status"},
       {"Microphone could not be published again after a reconnection; closing room"},
       {"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "status", "pump ended",
        "unpublish TR_1_1", "status", "status", "close room-1", "status", "status"}},
      {"a stop gives up a connect that has no answer yet and drops what is queued",
       [](Rig& rig) {
         rig.rooms->script(RoomScript{Answer::hang});
         rig.send(start_stream(rig.lease()));
         ASSERT_TRUE(rig.journal->wait_for("connect wss://lk.test"));
         rig.send(command(LiveKitCommand::Connect{"wss://second", "lk-token-2", std::nullopt}));
         rig.controller->halt();
       },
       {"status", "connect wss://lk.test", "status"},
       {}},
      {"a stop closes the room",
       [](Rig& rig) {
         rig.send(start_stream(rig.lease()));
         ASSERT_TRUE(rig.journal->wait_for("status", 3));
         rig.controller->halt();
         ASSERT_TRUE(rig.journal->wait_for("close room-1"));
       },
       {"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "status", "pump ended",
        "unpublish TR_1_1", "status", "close room-1", "status"},
       {},
       {"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "status", "pump ended",
        "unpublish TR_1_1", "status", "status", "close room-1", "status"}},
      {"SuspendAudio, then StartStream: no audio until ResumeAudio",
       [](Rig& rig) {
         rig.send(command(LiveKitCommand::SuspendAudio{}));
         rig.send(start_stream(rig.lease()));
         rig.send(command(LiveKitCommand::ResumeAudio{}));
       },
       {"status", "status", "connect wss://lk.test", "status", "status", "status", "start <default>", "publish TR_1_1",
        "status", "pump ended", "unpublish TR_1_1", "status", "close room-1", "status"},
       {}},
      {"SetAudioDevice(none): system default, audio down and up",
       [](Rig& rig) {
         rig.send(start_stream(rig.lease(), "wss://lk.test", "USB Mic"));
         rig.send(command(LiveKitCommand::SetAudioDevice{std::nullopt}));
       },
       {"status", "connect wss://lk.test", "status", "start USB Mic", "publish TR_1_1", "status", "pump ended",
        "unpublish TR_1_1", "status", "start <default>", "publish TR_1_2", "status", "pump ended", "unpublish TR_1_2",
        "status", "close room-1", "status"},
       {}},
      {"SetAudioDevice without a room is dropped",
       [](Rig& rig) { rig.send(command(LiveKitCommand::SetAudioDevice{"USB Mic"})); },
       {"status"},
       {}},
      {"StopAudio keeps the room, ResumeAudio does not bring audio back",
       [](Rig& rig) {
         rig.send(start_stream(rig.lease()));
         rig.send(command(LiveKitCommand::StopAudio{}));
         rig.send(command(LiveKitCommand::ResumeAudio{}));
       },
       {"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "status", "pump ended",
        "unpublish TR_1_1", "status", "status", "status", "close room-1", "status"},
       {}},
      {"unpublish that hangs: its line, the room closed next",
       [](Rig& rig) {
         rig.rooms->script(RoomScript{.unpublish = Answer::hang});
         rig.send(start_stream(rig.lease()));
         rig.send(command(LiveKitCommand::SetAudioDevice{"Other"}));
       },
       {"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "status", "pump ended",
        "unpublish TR_1_1", "status", "status", "close room-1", "status", "status"},
       {"Unable to unpublish audio; closing room"}},
      {"close that hangs: its line, the status reset",
       [](Rig& rig) {
         rig.rooms->script(RoomScript{.close = Answer::hang});
         rig.send(start_stream(rig.lease()));
         rig.send(command(LiveKitCommand::Disconnect{}));
       },
       {"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "status", "pump ended",
        "unpublish TR_1_1", "status", "close room-1", "status", "status"},
       {"LiveKit room close timed out"}},
      {"two StartStreams: the first room is closed before the second connect",
       [](Rig& rig) {
         rig.send(start_stream(rig.lease()));
         rig.send(start_stream(rig.lease(), "wss://second"));
       },
       {"status",         "connect wss://lk.test",
        "status",         "start <default>",
        "publish TR_1_1", "status",
        "pump ended",     "unpublish TR_1_1",
        "status",         "close room-1",
        "status",         "connect wss://second",
        "status",         "start <default>",
        "publish TR_2_1", "status",
        "pump ended",     "unpublish TR_2_1",
        "status",         "close room-2",
        "status"},
       {}},
      {"audio start answering false while streaming is allowed closes the room",
       [](Rig& rig) {
         rig.starter->answer = StartAnswer::publish_then_fail;
         rig.send(start_stream(rig.lease()));
       },
       {"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "unpublish TR_1_1", "status",
        "status", "close room-1", "status", "status"},
       {}},
      {"audio start that never answers: the room is closed after its limit",
       [](Rig& rig) {
         rig.starter->answer = StartAnswer::hang;
         rig.send(start_stream(rig.lease()));
       },
       {"status", "connect wss://lk.test", "status", "start <default>", "status", "status", "close room-1", "status",
        "status"},
       {}},
      {"Disconnect without a room resets the status once",
       [](Rig& rig) { rig.send(command(LiveKitCommand::Disconnect{})); },
       {"status", "status"},
       {}},
  };
  return table;
}

TEST(LiveKitManager, Scenarios) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    Rig rig;
    rig.start();
    s.run(rig);
    rig.finish();
    Entries journal = rig.journal->entries();
    if (s.journal_if_failed_during_start.empty() || journal != s.journal_if_failed_during_start) {
      EXPECT_EQ(journal, s.journal);
    }
    EXPECT_EQ(rig.logged(), s.log);
  }
}

TEST(LiveKitManager, MutedAgentKeepsTheRoomWithoutAudio) {
  Rig rig;
  core::AgentState muted = signed_in_state("muted-agent");
  muted.agent_details.is_muted = true;
  set_live_state(*rig.live, muted);
  rig.key = live_key(*rig.live);
  rig.starter->answer = StartAnswer::fail;
  rig.start();
  rig.send(start_stream(rig.lease()));
  rig.send(command(LiveKitCommand::RecheckRoom{}));
  rig.finish();
  // Not allowed to stream: the starter is not even asked, the room stays
  // through the recheck and closes only with the channel.
  EXPECT_EQ(rig.journal->entries(),
            (Entries{"status", "connect wss://lk.test", "status", "status", "status", "close room-1", "status"}));
}

TEST(LiveKitManager, DroppingTheControllerClosesTheRoomAndJoinsTheThread) {
  Rig rig;
  rig.start();
  // A clone held elsewhere, as a publish task would, does not keep the thread.
  LiveKitCommandSender straggler = rig.controller->sender();
  rig.send(start_stream(rig.lease()));
  ASSERT_TRUE(rig.journal->wait_for("publish TR_1_1"));
  rig.controller.reset();
  EXPECT_EQ(rig.journal->entries(),
            (Entries{"status", "connect wss://lk.test", "status", "start <default>", "publish TR_1_1", "status",
                     "pump ended", "unpublish TR_1_1", "status", "close room-1", "status"}));
  EXPECT_TRUE(straggler.is_closed());
}

TEST(LiveKitManager, SendsAfterTheThreadEndedComeBack) {
  Rig rig;
  rig.start();
  auto controller = rig.controller;
  ASSERT_TRUE(controller->close_and_wait(20s));
  auto back = controller->send(command(LiveKitCommand::ResumeAudio{}));
  ASSERT_FALSE(back);
  EXPECT_TRUE(std::holds_alternative<LiveKitCommand::ResumeAudio>(back.error().value));
  controller->request_disconnect();
}

TEST(LiveKitManager, PriorityFailureIsPrintedAndTheThreadGoesOn) {
  Rig rig;
  LiveKitManagerSetup setup;
  setup.live = rig.live;
  setup.streams = rig.streams;
  setup.rooms = rig.rooms;
  setup.hooks = rig.hooks;
  setup.make_audio_starter = [script = rig.starter, journal = rig.journal](std::shared_ptr<AudioLevel>) {
    return std::make_unique<ScriptedStarter>(script, journal);
  };
  setup.priority.set_sched_param = [](pthread_t, int, const sched_param*) { return EPERM; };
  ::testing::internal::CaptureStderr();
  auto started = AudioController::start(std::move(setup));
  ASSERT_TRUE(started);
  rig.controller = *started;
  rig.send(command(LiveKitCommand::Disconnect{}));
  ASSERT_TRUE(rig.journal->wait_for("status"));
  rig.finish();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to set real-time priority: OS error 1 (Operation not permitted)\n");
  EXPECT_EQ(rig.journal->entries(), (Entries{"status", "status"}));
}

// The microphone's preparation runs beside the join; once the join is given
// up (the agent stops, the stream went stale) it opens nothing more, though
// the step it was in when that happened still returns afterwards.
// Run while the connect is in flight: the stream goes stale only once the
// preparation waits in `step`, so that it is inside that step when the room
// is given up. Blocks the manager thread meanwhile, as a slow connect would.
boost::asio::awaitable<void> stale_while_held(std::shared_ptr<core::LiveAgentState> live,
                                              std::shared_ptr<test::FakeAudioHost> microphones, std::string step) {
  EXPECT_TRUE(microphones->wait_held(step));
  co_await bump_live_revision(*live);
}

TEST(LiveKitManager, AJoinGivenUpOpensNoMicrophoneAfterwards) {
  struct Case {
    const char* what;
    const char* step;  // the preparation's call the join is given up during
    bool stale;        // else the agent stops
  };
  const Case cases[] = {
      {"the agent stops while the device list is looked at", "refresh", false},
      {"the agent stops while the formats are probed", "probe", false},
      {"the stream goes stale while connecting", "probe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    const audio_io::SupportedInputConfig mono{audio_io::SampleFormat::I16, 48000, 48000, 1};
    rig.microphones = std::make_shared<test::FakeAudioHost>(
        std::vector<test::FakeDevice>{test::FakeDevice{"Mic", std::vector<audio_io::SupportedInputConfig>{mono}}}, 0);
    rig.microphones->hold(c.step);
    RoomScript script;
    if (c.stale) {
      script.during_connect = [live = rig.live, microphones = rig.microphones, step = std::string(c.step)] {
        return stale_while_held(live, microphones, step);
      };
    } else {
      script.connect = Answer::hang;
    }
    rig.rooms->script(script);
    rig.start();
    rig.send(start_stream(rig.lease()));
    ASSERT_TRUE(rig.microphones->wait_held(c.step));
    if (c.stale) {
      // The manager leaves the room, then waits for the preparation's step.
      ASSERT_TRUE(rig.journal->wait_for("close room-1"));
    } else {
      rig.controller->halt();
    }
    rig.microphones->release(c.step);
    rig.finish();
    EXPECT_EQ(rig.microphones->events(), Entries{"refresh"});
  }
}

// The options the agent joins every room with, fixed by the connector.
TEST(AgentRoomOptions, AreTheAgentsFixedJoinOptions) {
  const room::RoomOptions options = agent_room_options({"127.0.0.1"});
  EXPECT_TRUE(options.auto_subscribe);
  EXPECT_FALSE(options.adaptive_stream);
  EXPECT_FALSE(options.dynacast);
  EXPECT_TRUE(options.rtc_config.ice_servers.empty());
  EXPECT_EQ(options.rtc_config.continual_gathering_policy, rtc::ContinualGatheringPolicy::GatherContinually);
  EXPECT_EQ(options.rtc_config.ice_transport_type, rtc::IceTransportsType::All);
  EXPECT_EQ(options.rtc_config.ice_local_addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(options.join_retries, 3u);
  EXPECT_EQ(options.sdk, "cpp");
  EXPECT_EQ(options.sdk_version, "0.2.16");
  EXPECT_FALSE(options.other_sdks);
  EXPECT_EQ(options.signal_timeout, 5s);
  EXPECT_FALSE(options.single_peer_connection);
  EXPECT_FALSE(options.legacy_client_protocol);
  EXPECT_FALSE(options.incoming_stream_setting);
  EXPECT_FALSE(options.e2ee || options.encryption) << "the agent never asks for encryption";
}

}  // namespace
}  // namespace tl::audio
