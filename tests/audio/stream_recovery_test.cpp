// A stream through every recovery, with the whole audio path: the LiveKit
// manager, the capture over PortAudio from a private PulseAudio server whose
// null sink plays 440 Hz, the room client, and the test SFU decoding what
// arrives. Signalling drops (one, two in a row, one while a republish waits
// for its answer), a microphone change after a rejoin, and a capture that
// goes away for longer than the frame pump's deadline.
//
// "Audio back" is the SFU's first decoded sound on a track of a session that
// joined after the disturbance. The delays are printed for the record; the
// waits themselves are generous bounds, not targets.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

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
using Clock = std::chrono::steady_clock;

const std::string kToken = "eyJ.stream-recovery.sig";

bool named(const Json& e, const char* name) { return e.value("event", "") == name; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class Recovery {
 public:
  // The fixture comes first: ALSA and PortAudio read their configuration
  // once per process.
  Recovery() : sfu_(kToken) {
    // A short playback latency: the monitor then delivers as a microphone
    // does, not in blocks of two seconds that a new track may start within.
    if (!pulse_.start_player("440", 600, 0.5, 20)) throw std::runtime_error("the player did not start");
    set_live_state(*live_, signed_in_state("stream-recovery"));
    key_ = live_key(*live_);
    mark_ = tl::test::LogCapture::installed().mark();
    LiveKitManagerSetup setup;
    setup.live = live_;
    setup.streams = std::make_shared<StreamScopeCell>();
    setup.rooms = std::make_shared<RoomClientConnector>(std::vector<std::string>{"127.0.0.1"});
    setup.hooks = hooks_;
    CaptureOptions capture;
    capture.live = live_;
    capture.host = audio_io::make_port_audio_host();
    setup.make_audio_starter = capture_starter_factory(std::move(capture));
    auto started = AudioController::start(std::move(setup));
    if (!started) throw std::runtime_error(started.error().full());
    controller_ = *started;
  }
  ~Recovery() {
    EXPECT_TRUE(controller_->close_and_wait(30s));
    if (::testing::Test::HasFailure())
      for (const auto& line : tl::test::LogCapture::installed().lines(mark_)) std::cout << line << "\n";
  }

  tl::test::SfuProcess& sfu() { return sfu_; }
  tl::test::PulseFixture& pulse() { return pulse_; }
  AudioController& controller() { return *controller_; }
  const std::shared_ptr<RecordingHooks>& hooks() const { return hooks_; }
  std::size_t log_mark() const { return mark_; }

  // Starts the stream on the player's monitor; true once its audio is heard.
  bool stream() {
    LiveKitCommand start{
        LiveKitCommand::StartStream{StreamLease(key_, lease_token_), sfu_.url(), kToken, std::string("test_monitor")}};
    if (!controller_->send(std::move(start))) return false;
    return !sfu_.wait_for([](const Json& e) { return named(e, "first_audio"); }, 40s).is_null();
  }

  // The sids of every session that joined before `mark`.
  std::set<std::string> sessions_before(std::size_t mark) const {
    std::set<std::string> sids;
    for (const auto& e : sfu_.seen([](const Json& e) { return named(e, "joined"); })) sids.insert(e.value("sid", ""));
    for (const auto& e : sfu_.seen([](const Json& e) { return named(e, "joined"); }, mark))
      sids.erase(e.value("sid", ""));
    return sids;
  }

  // The first decoded sound, from `mark` on, of a session that joined after
  // `mark`; null when none comes within `limit`.
  Json audio_back(std::size_t mark, std::chrono::milliseconds limit = 60s) {
    const std::set<std::string> old = sessions_before(mark);
    return sfu_.wait_for([&old](const Json& e) { return named(e, "first_audio") && !old.contains(e.value("sid", "")); },
                         limit, mark);
  }

  // The 440 Hz tone, from `mark` on, on a session that joined after `mark`.
  Json tone_back(std::size_t mark, std::chrono::milliseconds limit = 60s) {
    const std::set<std::string> old = sessions_before(mark);
    return sfu_.wait_for(
        [&old](const Json& e) {
          return named(e, "tone") && e.value("frequency", 0.0) > 0 && !old.contains(e.value("sid", ""));
        },
        limit, mark);
  }

  // Drops the signalling with the server holding back its answers to
  // AddTrack; returns the mark of the drop once the rejoin's publish is held.
  std::optional<std::size_t> drop_holding_the_publish() {
    sfu_.set({{"add_track", "withhold"}});
    const std::size_t dropped = sfu_.mark();
    sfu_.command({{"cmd", "drop"}});
    if (sfu_.wait_event("add_track_withheld", 40s, dropped).is_null()) return std::nullopt;
    return dropped;
  }

  bool logged(std::string_view text) const { return tl::test::LogCapture::installed().contains(text, mark_); }

 private:
  tl::test::PulseFixture pulse_;
  tl::test::SfuProcess sfu_;
  std::shared_ptr<tl::core::LiveAgentState> live_ = std::make_shared<tl::core::LiveAgentState>();
  StreamKey key_;
  async::CancelToken lease_token_;
  std::size_t mark_ = 0;
  std::shared_ptr<RecordingHooks> hooks_ = std::make_shared<RecordingHooks>(std::make_shared<Journal>());
  std::shared_ptr<AudioController> controller_;
};

TEST(StreamRecovery, AMicrophoneChangeAfterARejoinMovesTheRepublishedTrack) {
  Recovery r;
  ASSERT_TRUE(r.stream());
  const std::size_t dropped = r.sfu().mark();
  r.sfu().command({{"cmd", "drop"}});
  ASSERT_FALSE(r.audio_back(dropped).is_null()) << "no audio after the rejoin";

  const std::size_t changed = r.sfu().mark();
  ASSERT_TRUE(r.controller().send(LiveKitCommand{LiveKitCommand::SetAudioDevice{std::string("default")}}));
  // The new device's track arrives and sounds, in the same room. (The
  // default source is the fixture's sine source, which renders in blocks of
  // two seconds: sound, not its pitch, is what tells here.)
  Json moved = r.sfu().wait_for([](const Json& e) { return named(e, "track") && e.value("pc", "") == "publisher"; },
                                30s, changed);
  ASSERT_FALSE(moved.is_null()) << "no track from the new device";
  Json sound = r.sfu().wait_for(
      [&moved](const Json& e) { return named(e, "first_audio") && e.value("track", "") == moved.value("id", ""); }, 40s,
      changed);
  ASSERT_FALSE(sound.is_null()) << "the new device's track did not sound";
  EXPECT_FALSE(r.logged("Unable to unpublish audio; closing room"));
  EXPECT_TRUE(r.controller().status().connected);
  EXPECT_TRUE(r.sfu().seen([](const Json& e) { return named(e, "joined"); }, changed).empty())
      << "the room was left and joined again";
}

TEST(StreamRecovery, ASecondDropWhileTheRepublishWaitsForItsAnswerStillBringsTheAudioBack) {
  Recovery r;
  ASSERT_TRUE(r.stream());
  // The first rejoin's publish is lost with its connection.
  ASSERT_TRUE(r.drop_holding_the_publish());
  r.sfu().set({{"add_track", "answer"}});
  const std::size_t second = r.sfu().mark();
  r.sfu().command({{"cmd", "drop"}});
  ASSERT_FALSE(r.audio_back(second).is_null()) << "no audio after the second rejoin";
  EXPECT_TRUE(r.controller().status().connected);
  EXPECT_TRUE(r.controller().status().streaming_audio);
}

TEST(StreamRecovery, ARepublishTheServerNeverAnswersEndsTheRoomVisibly) {
  Recovery r;
  ASSERT_TRUE(r.stream());
  const std::optional<std::size_t> dropped = r.drop_holding_the_publish();
  ASSERT_TRUE(dropped);
  // The publish gives up after its own limit; the room is then closed, which
  // the status (and through it the Engine) shows.
  const auto deadline = Clock::now() + 60s;
  while (r.controller().status().connected && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(r.controller().status().connected);
  EXPECT_FALSE(r.controller().status().streaming_audio);
  EXPECT_FALSE(
      r.sfu()
          .wait_for([](const Json& e) { return named(e, "request") && e.value("kind", "") == "leave"; }, 30s, *dropped)
          .is_null());
}

// Two drops in a row: the second one the given time after the first
// rejoin's JoinResponse. TL_RECOVERY_ROUNDS repeats the table (the bench
// script uses it to collect figures).
TEST(StreamRecovery, ADropSoonAfterTheRejoinsJoinResponseStillBringsTheAudioBack) {
  Recovery r;
  ASSERT_TRUE(r.stream());
  int rounds = 1;
  if (const char* v = std::getenv("TL_RECOVERY_ROUNDS")) rounds = std::max(1, std::atoi(v));
  for (int round = 0; round < rounds; ++round) {
    for (auto offset : {0ms, 100ms, 250ms, 500ms}) {
      const std::size_t first = r.sfu().mark();
      r.sfu().command({{"cmd", "drop"}});
      ASSERT_FALSE(r.sfu().wait_event("joined", 40s, first).is_null()) << "offset " << offset.count();
      std::this_thread::sleep_for(offset);
      const std::size_t second = r.sfu().mark();
      const auto dropped_at = Clock::now();
      r.sfu().command({{"cmd", "drop"}});
      Json back = r.audio_back(second);
      ASSERT_FALSE(back.is_null()) << "no audio after a drop " << offset.count() << " ms after the JoinResponse";
      std::cout << "recovery: drop " << offset.count() << " ms after the JoinResponse, audio back after "
                << seconds_since(dropped_at) << " s" << std::endl;
    }
  }
  EXPECT_TRUE(r.controller().status().connected);
}

TEST(StreamRecovery, ACaptureGoneLongerThanTheFrameDeadlineIsPublishedAgainWhenItReturns) {
  Recovery r;
  ASSERT_TRUE(r.stream());
  const auto mark = tl::test::LogCapture::installed().mark();
  r.pulse().kill_server();
  ASSERT_TRUE(tl::test::LogCapture::installed().wait_for_count("Native audio source timed out", 1, 30s, mark));
  // Gone for three seconds in all.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(r.pulse().start_server());
  const std::size_t returned = r.sfu().mark();
  const auto playing_at = Clock::now();
  ASSERT_TRUE(r.pulse().start_player("440", 120, 0.5, 20));
  ASSERT_FALSE(r.audio_back(returned).is_null()) << "the audio did not come back with the capture";
  std::cout << "recovery: capture back, first sound decoded " << seconds_since(playing_at) << " s after it played"
            << std::endl;
  Json back = r.tone_back(returned);
  ASSERT_FALSE(back.is_null()) << "no tone after the capture came back";
  EXPECT_NEAR(back["frequency"].get<double>(), 440.0, 440.0 * 0.02);
  EXPECT_TRUE(r.controller().status().connected);
}

// A server sending ParticipantUpdates of 20 participants as fast as the
// socket takes them while the microphone streams: what a later update
// supersedes folds while unread, so the signalling connection stays, the
// status still says streaming and the same track keeps sounding at the SFU.
TEST(StreamRecovery, AParticipantUpdateFloodWhileStreamingLeavesTheStreamAlone) {
  Recovery r;
  ASSERT_TRUE(r.stream());
  const Json heard = r.sfu().wait_event("first_audio");
  // The SFU keeps listening to the track past its tone check.
  r.sfu().set({{"gap_ms", 200}});
  const std::size_t mark = r.sfu().mark();
  r.sfu().command({{"cmd", "flood"}, {"participants", 20}, {"count", 50000}});
  ASSERT_FALSE(r.sfu().wait_event("flood_ended", 180s, mark).is_null());
  EXPECT_TRUE(r.controller().status().connected);
  EXPECT_TRUE(r.controller().status().streaming_audio);
  const std::size_t after = r.sfu().mark();
  r.sfu().command({{"cmd", "next_sound"}});
  const Json sound = r.sfu().wait_event("sound", 10s, after);
  ASSERT_FALSE(sound.is_null()) << "no sound after the flood";
  EXPECT_EQ(sound.value("track", ""), heard.value("track", "")) << "the track heard before the flood";
  EXPECT_TRUE(r.sfu().seen_event("ws_closed", mark).empty()) << "the signalling connection ended";
  EXPECT_TRUE(r.sfu().seen_event("joined", mark).empty()) << "the room joined again";
  EXPECT_FALSE(r.logged("signal connection ended"));
}

}  // namespace
}  // namespace tl::audio
