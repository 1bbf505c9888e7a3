// Reconnection against the test SFU on loopback, with a stand-in for the
// room client that answers every reconnection event and publishes its
// microphone again once a restart is done; and the subscription tasks.

#include <mutex>

#include "engine_fixture.hpp"
#include "platform/async/task_group.hpp"
#include "room/engine/room_tasks.hpp"

namespace tl::engine::test {
namespace {

using tl::test::SfuProcess;

std::string event_name(const EngineEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using E = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<E, events::Resuming>)
          return "Resuming";
        else if constexpr (std::is_same_v<E, events::Resumed>)
          return "Resumed";
        else if constexpr (std::is_same_v<E, events::SignalResumed>)
          return "SignalResumed";
        else if constexpr (std::is_same_v<E, events::Restarting>)
          return "Restarting";
        else if constexpr (std::is_same_v<E, events::Restarted>)
          return "Restarted";
        else if constexpr (std::is_same_v<E, events::SignalRestarted>)
          return "SignalRestarted";
        else if constexpr (std::is_same_v<E, events::ParticipantReconcile>)
          return "ParticipantReconcile";
        else if constexpr (std::is_same_v<E, events::Disconnected>)
          return "Disconnected";
        else
          return "";
      },
      e);
}

class ReconnectFixture : public EngineFixture {
 protected:
  void TearDown() override {
    if (engine_) run(engine_->close(DisconnectReason::ClientInitiated));
    if (room_) run(room_->close(5s));
    feeder_.reset();
    EngineFixture::TearDown();
  }

  EngineOptions quick_options() const {
    auto o = options();
    o.reconnect_backoff_base = 20ms;
    o.reconnect_backoff_cap = 100ms;
    return o;
  }
  // Every back-off waits `wait` exactly (a wall clock whose sub-second part
  // draws it); each attempt waits `ready` for its connections.
  EngineOptions fixed_backoff_options(std::chrono::milliseconds wait, std::chrono::milliseconds ready) const {
    auto o = options();
    o.reconnect_backoff_base = wait;
    o.reconnect_backoff_cap = wait;
    o.wall_clock = [wait] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000) +
                                                   std::chrono::nanoseconds(wait.count()));
    };
    o.reconnect_pc_timeout = ready;
    return o;
  }

  // The room client's part: drains the engine's events, answers each
  // reconnection event and, after a restart, publishes again from a task of
  // its own (which waits in RtcEngine::session until the reconnection ends).
  void start_room(bool republish) {
    room_.emplace(rt_->executor());
    auto rx = std::move(*events_);
    events_.reset();
    room_->spawn("room_task", room_task(std::move(rx), republish));
  }

  asio::awaitable<void> room_task(async::Queue<EngineEvent>::Receiver rx, bool republish) {
    while (auto e = co_await rx.recv()) {
      std::string n = event_name(*e);
      if (auto* d = std::get_if<events::Disconnected>(&*e)) n += "(" + std::string(name(d->reason)) + ")";
      if (!n.empty()) {
        std::lock_guard lock(mutex_);
        seen_.push_back(n);
      }
      if (auto* r = std::get_if<events::Restarted>(&*e)) {
        std::lock_guard lock(mutex_);
        if (hold_restarted_) {
          held_restarted_.emplace(std::move(r->tx));
          hold_restarted_ = false;
          continue;
        }
      }
      std::visit(
          [](auto& v) {
            if constexpr (requires { v.tx; }) (void)v.tx.send(std::monostate{});
          },
          *e);
      if (republish && std::holds_alternative<events::Restarted>(*e)) room_->spawn("republish", republish_task());
    }
  }

  asio::awaitable<void> republish_task() {
    auto guard = co_await engine_->session();
    if (!guard) co_return;
    auto s = guard->session;
    guard->reconnect_hold.unlock();
    publish_microphone(s);
    co_await expect_microphone_track(s);
    co_await engine_->send_request(add_track_request());
    engine_->publisher_negotiation_needed();
  }

  // The room client's first publish of the microphone; true once the SFU
  // reports `heard` ("first_audio" or "tone") for it.
  bool publish_until_heard(SfuProcess& sfu, const std::string& heard) {
    auto s = session();
    publish_microphone(s);
    run(expect_microphone_track(s));
    run(engine_->send_request(add_track_request()));
    engine_->publisher_negotiation_needed();
    return !sfu.wait_event(heard, 20s).is_null();
  }

  void publish_microphone(const std::shared_ptr<RtcSession>& s) {
    auto factory = LkRuntime::instance()->pc_factory();
    ASSERT_TRUE(factory);
    if (!source_) {
      source_ = rtc::AudioSource::create(48000, 1);
      feeder_.emplace(source_, 440);
    }
    track_ = (*factory)->create_audio_track(rtc::create_random_uuid(), source_);
    rtc::RtpTransceiverInit init;
    init.direction = rtc::RtpTransceiverDirection::SendOnly;
    init.stream_ids = {"agent-stream"};
    auto transceiver = s->publisher()->peer_connection()->add_transceiver(track_, init);
    ASSERT_TRUE(transceiver) << transceiver.error().full();
  }
  // The reply slot of the microphone's AddTrack, kept where the session's
  // slots live: on the engine's strand.
  asio::awaitable<void> expect_microphone_track(std::shared_ptr<RtcSession> s) {
    auto slot = RtcSession::TrackInfoSlot::create();
    co_await async::call_on(engine_->strand(), [&] { s->add_pending_track(track_->id(), std::move(slot.first)); });
  }
  livekit::SignalRequest add_track_request() const {
    livekit::SignalRequest add_track;
    add_track.mutable_add_track()->set_cid(track_->id());
    add_track.mutable_add_track()->set_name("microphone");
    add_track.mutable_add_track()->set_type(livekit::AUDIO);
    add_track.mutable_add_track()->set_source(livekit::MICROPHONE);
    return add_track;
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The next Restarted stays unanswered until release_restarted().
  void hold_next_restarted() {
    std::lock_guard lock(mutex_);
    hold_restarted_ = true;
  }
  void release_restarted() {
    std::lock_guard lock(mutex_);
    if (held_restarted_) (void)held_restarted_->send(std::monostate{});
    held_restarted_.reset();
  }
  // Until the stand-in has seen `last` `times` times; what it saw.
  std::vector<std::string> wait_seen(const std::string& last, std::chrono::milliseconds limit = 30s,
                                     std::ptrdiff_t times = 1) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = seen();
      if (std::count(s.begin(), s.end(), last) >= times) return s;
      std::this_thread::sleep_for(50ms);
    }
    return seen();
  }
  bool wait_log(std::string_view part, std::size_t mark, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Capture::installed().contains(part, mark)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Until the reconnect task has logged its end: given up, or cancelled by
  // a close made during an attempt.
  bool wait_reconnection_ended(std::size_t mark) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!find("failed to reconnect to the livekit room", mark).empty() ||
          !find("reconnection cancelled", mark).empty())
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::optional<async::TaskGroup> room_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  bool hold_restarted_ = false;                  // under mutex_
  std::optional<Reply::Sender> held_restarted_;  // under mutex_
  std::shared_ptr<rtc::AudioSource> source_;
  std::shared_ptr<rtc::LocalAudioTrack> track_;
  std::optional<ToneFeeder> feeder_;
};

using Names = std::vector<std::string>;

TEST_F(ReconnectFixture, ADroppedSocketWithTheMicrophonePublishedRestartsAndTheToneComesBack) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, quick_options()));
  start_room(true);
  ASSERT_TRUE(publish_until_heard(sfu, "first_audio"));

  auto mark = log_now();
  auto sfu_mark = sfu.mark();
  sfu.command({{"cmd", "drop"}});
  auto got = wait_seen("Restarted");
  // A resume would need an ICE-restart offer, which webrtcbin cannot make:
  // the reconnection restarts at once, without trying it.
  EXPECT_EQ(got, (Names{"Restarting", "SignalRestarted", "Restarted"}));
  EXPECT_EQ(find("restarting connection... attempt: 1", mark).size(), 1u);
  EXPECT_TRUE(find("resuming connection", mark).empty());
  auto joined = sfu.wait_event("joined", 10s, sfu_mark);
  ASSERT_FALSE(joined.is_null());
  EXPECT_TRUE(sfu.seen_event("resumed", sfu_mark).empty());
  // The new session's tone: the old session's analysis may still end after
  // the drop, on the silence its receiver makes up.
  const std::string sid = joined.value("sid", "");
  auto tone = sfu.wait_for([&](const Json& e) { return e.value("event", "") == "tone" && e.value("sid", "") == sid; },
                           30s, sfu_mark);
  ASSERT_FALSE(tone.is_null());
  EXPECT_NEAR(tone["frequency"].get<double>(), 440.0, 440.0 * 0.02);
  EXPECT_TRUE(wait_log("RtcEngine successfully recovered", mark));
  // The new session carries data again, numbered from 1.
  livekit::DataPacket p;
  p.mutable_user()->set_payload("again");
  ASSERT_TRUE(run(engine_->publish_data(p, DataPacketKind::Reliable)));
  auto data =
      sfu.wait_for([](const Json& e) { return e.value("event", "") == "data" && e.value("label", "") == "_reliable"; },
                   10s, sfu_mark);
  ASSERT_FALSE(data.is_null());
  EXPECT_EQ(data["packet"].value("sequence", 0), 1);
}

TEST_F(ReconnectFixture, ADropBeforePublishingResumesTheSameSession) {
  SfuProcess sfu(kToken, {{"other_participants", Json::array({{{"sid", "PA_other"}, {"identity", "other"}}})}});
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, quick_options()));
  start_room(false);
  auto before = session();
  auto mark = log_now();
  auto sfu_mark = sfu.mark();
  sfu.command({{"cmd", "drop"}});
  auto got = wait_seen("Resumed");
  EXPECT_EQ(got, (Names{"Resuming", "SignalResumed", "ParticipantReconcile", "Resumed"}));
  EXPECT_FALSE(sfu.wait_event("resumed", 10s, sfu_mark).is_null());
  EXPECT_TRUE(sfu.seen_event("joined", sfu_mark).empty());
  EXPECT_TRUE(wait_log("RtcEngine successfully recovered", mark));
  EXPECT_EQ(session(), before);
  EXPECT_FALSE(find("received reconnect response: ", mark).empty());
}

// A signalling connection that ended because the server sent more than the
// session had handled is resumed like any other: the overflow belonged to
// the connection it ended, and the resume's readiness wait does not fail on
// it into a restart.
TEST_F(ReconnectFixture, AConnectionEndedForItsBacklogResumesAndTheResumeStaysOne) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, quick_options()));
  start_room(false);
  auto s = session();
  ASSERT_TRUE(s);
  auto mark = log_now();
  auto sfu_mark = sfu.mark();
  // A held transport lock keeps the handler of a publisher candidate
  // waiting, and every message behind it unhandled.
  auto held = std::make_optional(run(s->publisher()->state_lock().lock()));
  Json init = {
      {"sdpMid", "0"}, {"sdpMLineIndex", 0}, {"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host"}};
  sfu.command({{"cmd", "send"}, {"response", {{"trickle", {{"candidateInit", init.dump()}, {"target", 0}}}}}});
  ASSERT_TRUE(wait_log("remote ice_candidate", mark));
  // Messages that do not fold, past the number the session may hold unread.
  sfu.command({{"cmd", "flood"}, {"count", 2500}, {"response", {{"room_update", {{"room", {{"sid", "RM_F"}}}}}}}});
  ASSERT_TRUE(wait_log("signal connection ended: the server sent more signal messages than are handled", mark));
  held.reset();
  auto got = wait_seen("Resumed");
  EXPECT_EQ(got, (Names{"Resuming", "SignalResumed", "ParticipantReconcile", "Resumed"}));
  EXPECT_FALSE(sfu.wait_event("resumed", 10s, sfu_mark).is_null());
  EXPECT_TRUE(sfu.seen_event("joined", sfu_mark).empty());
  EXPECT_EQ(session(), s);
}

// The SFU closes its side of the subscriber connection and says nothing:
// only the connection's own checks find that it is gone. The resume that
// follows gets its signalling back but never its subscriber, and a server
// leave on that signalling during the back-off asks for a retry now.
TEST_F(ReconnectFixture, AVanishedSubscriberPeerResumesAndARetryRequestEndsTheBackOff) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, fixed_backoff_options(60s, 1500ms)));
  start_room(false);
  auto mark = log_now();
  sfu.command({{"cmd", "close_subscriber"}});
  ASSERT_TRUE(wait_log("Subscriber pc state failed", mark, 120s));
  EXPECT_EQ(find("received session close: pc_state failed UnknownReason Resume", mark).size(), 1u);
  ASSERT_TRUE(wait_log("resuming connection failed: connection error: wait_pc_connection timed out", mark));
  sfu.command({{"cmd", "leave"}, {"reason", 3}, {"action", 1}});
  auto got = wait_seen("Restarted", 40s);
  EXPECT_EQ(got, (Names{"Resuming", "SignalResumed", "Restarting", "SignalRestarted", "Restarted"}));
  EXPECT_TRUE(wait_log("retry_now signalled, skipping reconnect backoff", mark, 1s));
  auto s = session();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->subscriber()->is_connected());
}

// The SFU closes its side of the publisher connection and says nothing: the
// microphone would stream into nothing until the connection's own checks
// fail it; then the engine restarts and the tone comes back.
TEST_F(ReconnectFixture, APublisherWhosePeerVanishesFailsAndTheToneComesBackAfterARestart) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, quick_options()));
  start_room(true);
  ASSERT_TRUE(publish_until_heard(sfu, "tone"));
  auto mark = log_now();
  sfu.command({{"cmd", "close_publisher"}});
  ASSERT_TRUE(wait_log("Publisher pc state failed", mark, 120s));
  EXPECT_EQ(find("received session close: pc_state failed UnknownReason Resume", mark).size(), 1u);
  auto sfu_mark = sfu.mark();
  EXPECT_EQ(wait_seen("Restarted"), (Names{"Restarting", "SignalRestarted", "Restarted"}));
  auto tone = sfu.wait_event("tone", 30s, sfu_mark);
  ASSERT_FALSE(tone.is_null());
  EXPECT_NEAR(tone["frequency"].get<double>(), 440.0, 440.0 * 0.02);
}

// A close of the engine while a restart closes the old session: that close
// runs to its end before Disconnected, so nothing of the old session (its
// signalling, its microphone) stays on the wire.
TEST_F(ReconnectFixture, AnEngineClosedWhileARestartClosesTheOldSessionLeavesNothingOfItRunning) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, quick_options()));
  start_room(false);
  ASSERT_TRUE(publish_until_heard(sfu, "first_audio"));
  auto s = session();
  ASSERT_TRUE(s);
  auto packets = [&sfu] {
    auto m = sfu.mark();
    sfu.command({{"cmd", "stats"}});
    auto stats = sfu.wait_event("stats", 10s, m);
    std::int64_t n = 0;
    for (const auto& t : stats["tracks"]) n += t.value("packets", std::int64_t{0});
    return n;
  };
  ASSERT_GT(packets(), 0);

  // A negotiation kept waiting for the publisher's lock makes the old
  // session's close take its whole stop limit.
  auto held = s->publisher()->state_lock().try_lock();
  ASSERT_TRUE(held);
  auto mark = log_now();
  s->publisher_negotiation_needed();
  ASSERT_TRUE(wait_log("negotiating the publisher (debounced)", mark));
  // New joins are refused: the old session stays the SFU's to look at.
  sfu.set({{"refuse_status", 503}});
  auto sfu_mark = sfu.mark();
  sfu.command({{"cmd", "leave"}, {"reason", 3}, {"action", 2}});
  ASSERT_TRUE(wait_log("restarting connection... attempt: 1", mark));
  run(engine_->close(DisconnectReason::ClientInitiated));

  EXPECT_EQ(wait_seen("Disconnected(ClientInitiated)").back(), "Disconnected(ClientInitiated)");
  auto gone = sfu.wait_for(
      [](const Json& e) {
        return e.value("event", "") == "ws_closed" ||
               (e.value("event", "") == "request" && e.value("kind", "") == "leave");
      },
      10s, sfu_mark);
  EXPECT_FALSE(gone.is_null());
  // The old session's publisher connection is closed on our side, its
  // pipeline down: no packet of the microphone can leave any more.
  EXPECT_TRUE(on_strand([&] { return s->closed(); }));
  EXPECT_EQ(s->publisher()->peer_connection()->connection_state(), rtc::PeerConnectionState::Closed);
  held.reset();
}

// The new session's signalling drops once it is ready but before the
// restart has ended: the ending reconnection does not swallow that close,
// another one follows.
TEST_F(ReconnectFixture, ASignallingDropAsARestartEndsStartsAnotherReconnection) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, quick_options()));
  hold_next_restarted();
  start_room(false);
  auto mark = log_now();
  sfu.command({{"cmd", "leave"}, {"reason", 3}, {"action", 2}});
  ASSERT_EQ(wait_seen("Restarted").back(), "Restarted");
  sfu.command({{"cmd", "drop"}});
  ASSERT_TRUE(wait_log("received session close: signal client closed", mark));
  release_restarted();
  EXPECT_EQ(wait_seen("Restarted", 30s, 2),
            (Names{"Restarting", "SignalRestarted", "Restarted", "Restarting", "SignalRestarted", "Restarted"}));
  EXPECT_EQ(find("the session closed again as its reconnection ended; reconnecting", mark).size(), 1u);
  auto s = session();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->signal_client()->has_stream());
}

// The new session's signalling drops right after its JoinResponse, before
// ICE could finish: that attempt fails at once and the next one starts,
// instead of sitting out the readiness limit.
TEST_F(ReconnectFixture, ARestartWhoseSignallingDropsRightAfterItsJoinTriesAgainAtOnce) {
  SfuProcess sfu(kToken);
  // The back-off after attempt 1 leaves time to stop the drops; the
  // readiness limit is longer than this test waits, so only a wait that
  // gives up lets attempt 2 run.
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, fixed_backoff_options(4s, 600s)));
  start_room(false);
  auto mark = log_now();
  auto sfu_mark = sfu.mark();
  sfu.set({{"drop_after_join_ms", 100}, {"ice", false}});
  sfu.command({{"cmd", "leave"}, {"reason", 3}, {"action", 2}});
  ASSERT_FALSE(sfu.wait_event("dropped", 20s, sfu_mark).is_null());
  sfu.set({{"drop_after_join_ms", nullptr}, {"ice", true}});
  auto got = wait_seen("Restarted", 60s);
  EXPECT_EQ(got, (Names{"Restarting", "SignalRestarted", "SignalRestarted", "Restarted"}));
  EXPECT_EQ(
      find("restarting connection failed: connection error: signal connection severed during restart", mark).size(),
      1u);
  EXPECT_EQ(find("restarting connection... attempt: 2", mark).size(), 1u);
}

// As a real server does after a resume: the subscriber connection is offered
// again with new ICE credentials; webrtcbin answers it and stays connected.
TEST_F(ReconnectFixture, AfterAResumeTheServersSubscriberIceRestartIsAnswered) {
  SfuProcess sfu(kToken, {{"subscriber_ice_restart", true}});
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, quick_options()));
  start_room(false);
  auto mark = log_now();
  auto sfu_mark = sfu.mark();
  sfu.command({{"cmd", "drop"}});
  EXPECT_EQ(wait_seen("Resumed").back(), "Resumed");
  auto restart = sfu.wait_event("subscriber_ice_restart", 10s, sfu_mark);
  ASSERT_FALSE(restart.is_null());
  auto answer =
      sfu.wait_for([](const Json& e) { return e.value("event", "") == "request" && e.value("kind", "") == "answer"; },
                   10s, sfu_mark);
  ASSERT_FALSE(answer.is_null());
  EXPECT_TRUE(find("failed to handle signal", mark).empty());
  auto s = session();
  ASSERT_TRUE(s);
  EXPECT_TRUE(run(s->wait_pc_connection(10s)));
  EXPECT_TRUE(s->subscriber()->is_connected());
}

TEST_F(ReconnectFixture, WithoutIceAfterTheLeaveTheAttemptsRunOutAndTheEngineCloses) {
  SfuProcess sfu(kToken);
  auto o = quick_options();
  o.reconnect_attempts = 3;
  o.reconnect_pc_timeout = 1500ms;
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, o));
  start_room(false);
  auto mark = log_now();
  sfu.set({{"ice", false}});
  sfu.command({{"cmd", "leave"}, {"reason", 3}, {"action", 2}});
  auto got = wait_seen("Disconnected(ServerShutdown)", 60s);
  EXPECT_EQ(got, (Names{"Restarting", "SignalRestarted", "SignalRestarted", "SignalRestarted",
                        "Disconnected(ServerShutdown)"}));
  EXPECT_EQ(find("restarting connection failed: connection error: wait_pc_connection timed out", mark).size(), 3u);
  EXPECT_EQ(find("failed to reconnect to the livekit room", mark).size(), 1u);
  auto closed = run(engine_->session());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "connection error: engine is closed");
  // Every session of the attempts was closed in full: no WebSocket is left.
  sfu.set(Json::object());
  EXPECT_EQ(sfu.seen_event("connect").size(), sfu.seen_event("ws_closed").size());
}

TEST_F(ReconnectFixture, TheServerRefusingTheTokenOrTheResumeEndsTheReconnection) {
  struct Case {
    Json settings;
    Json trigger;
    std::string log;
    std::string disconnected;
    std::string attempt_event;
  };
  const std::vector<Case> cases = {
      {{{"refuse_status", 401}},
       {{"cmd", "leave"}, {"reason", 3}, {"action", 2}},
       "authentication rejected during restart (signal failure: client error: 401",
       "Disconnected(JoinFailure)",
       "refused"},
      {{{"resume", "refuse"}, {"resume_leave_action", 0}, {"resume_leave_reason", 5}},
       {{"cmd", "drop"}},
       "server requested disconnect during resume: RoomDeleted",
       "Disconnected(RoomDeleted)",
       "connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    SfuProcess sfu(kToken);
    ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, quick_options()));
    start_room(false);
    auto mark = log_now();
    auto sfu_mark = sfu.mark();
    sfu.set(c.settings);
    sfu.command(c.trigger);
    auto got = wait_seen(c.disconnected);
    EXPECT_EQ(got.back(), c.disconnected);
    EXPECT_TRUE(wait_log(c.log, mark));
    // The reconnection has ended: no attempt can follow.
    EXPECT_TRUE(wait_reconnection_ended(mark));
    sfu.set(Json::object());
    EXPECT_EQ(sfu.seen_event(c.attempt_event, sfu_mark).size(), 1u);
    EXPECT_EQ(find("attempt: 2", mark).size(), 0u);
    run(engine_->close(DisconnectReason::ClientInitiated));
    run(room_->close(5s));
    room_.reset();
    engine_.reset();
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
}

class Publication final : public TrackPublicationRef {
 public:
  explicit Publication(std::string sid) : sid_(std::move(sid)) {}
  std::string sid() const override { return sid_; }

 private:
  std::string sid_;
};

class RecordingNotices final : public RemoteDataTrackNoticeSink {
 public:
  void dispatch(RemoteDataTrackNotice notice) override {
    std::lock_guard lock(mutex);
    got.push_back(std::move(notice));
  }
  std::mutex mutex;
  std::vector<RemoteDataTrackNotice> got;
};

TEST_F(ReconnectFixture, SubscriptionChangesReachTheServerThroughWhicheverSessionRuns) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, quick_options()));
  start_room(false);
  run(update_subscription_task(engine_, "PA_y", std::make_shared<Publication>("TR_x"), false));
  auto request = sfu.wait_for(
      [](const Json& e) { return e.value("event", "") == "request" && e.value("kind", "") == "subscription"; });
  ASSERT_FALSE(request.is_null());
  const auto& body = request["body"];
  EXPECT_EQ(body["track_sids"], Json::array({"TR_x"}));
  // The SFU leaves a false field out.
  EXPECT_FALSE(body.value("subscribe", false));
  ASSERT_EQ(body["participant_tracks"].size(), 1u);
  EXPECT_EQ(body["participant_tracks"][0].value("participant_sid", ""), "PA_y");
  EXPECT_EQ(body["participant_tracks"][0]["track_sids"], Json::array({"TR_x"}));

  // The remote data-track bridge: notices to the room, changes to the server.
  auto manager = std::make_shared<signal::RemoteDataTrackManager>();
  auto notices = std::make_shared<RecordingNotices>();
  async::CancelToken room_close;
  room_->spawn("remote_data_track_task",
               remote_data_track_task(
                   engine_, manager->output(),
                   [manager](signal::RemoteDataTrackInput in) { return manager->send_input(std::move(in)); }, notices,
                   room_close));
  livekit::DataTrackInfo info;
  info.set_sid("DTR_1");
  signal::PublicationsUpdate update;
  update.publications.push_back({"bob", {info}});
  ASSERT_TRUE(manager->send_input(std::move(update)));
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(notices->mutex);
      if (!notices->got.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lock(notices->mutex);
    ASSERT_EQ(notices->got.size(), 1u);
    EXPECT_EQ(std::get<signal::RemoteTrackPublished>(notices->got[0]).participant_identity, "bob");
  }

  // A change made while a restart runs goes to the new session.
  auto sfu_mark = sfu.mark();
  sfu.set({{"upgrade_delay_ms", 1500}});
  sfu.command({{"cmd", "leave"}, {"reason", 3}, {"action", 2}});
  ASSERT_FALSE(sfu.wait_event("connect", 10s, sfu_mark).is_null());
  ASSERT_TRUE(manager->set_subscribed("DTR_1", true));
  auto changed = sfu.wait_for(
      [](const Json& e) {
        return e.value("event", "") == "request" && e.value("kind", "") == "update_data_subscription";
      },
      20s, sfu_mark);
  ASSERT_FALSE(changed.is_null());
  EXPECT_EQ(changed["body"]["updates"][0].value("track_sid", ""), "DTR_1");
  EXPECT_TRUE(changed["body"]["updates"][0].value("subscribe", false));
  auto joined = sfu.seen_event("joined", sfu_mark);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(wait_seen("Restarted").back(), "Restarted");

  room_close.cancel();
  for (int i = 0; i < 100 && manager->send_input(signal::PublicationsUpdate{}); ++i) std::this_thread::sleep_for(20ms);
  // At the room's close the bridge stops the manager.
  EXPECT_FALSE(manager->send_input(signal::PublicationsUpdate{}));
}

}  // namespace
}  // namespace tl::engine::test
