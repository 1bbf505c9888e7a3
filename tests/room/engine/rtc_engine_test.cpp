// The engine against the test SFU on loopback: join with retries, the
// publisher's negotiation, the server's messages and leaves.

#include "engine_fixture.hpp"
#include "platform/async/clock.hpp"

namespace tl::engine::test {
namespace {

using tl::test::SfuProcess;

Json turn_servers() {
  return Json::array({{{"urls", {"turn:127.0.0.1:9"}}, {"username", kTurnUser}, {"credential", kTurnPassword}}});
}

// Reads the SFU's events up to now: a command is answered after every event
// it emitted before.
void sync(SfuProcess& sfu) { sfu.set(Json::object()); }

std::size_t count_requests(SfuProcess& sfu, const std::string& kind) {
  sync(sfu);
  return sfu.seen([&](const Json& e) { return e.value("event", "") == "request" && e.value("kind", "") == kind; })
      .size();
}

TEST_F(EngineFixture, ConnectReturnsTheJoinWithBothConnectionsConnected) {
  SfuProcess sfu(kToken, {{"fast_publish", true}, {"ice_servers", turn_servers()}});
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
  EXPECT_TRUE(join_.participant().sid().starts_with("PA_"));
  EXPECT_EQ(join_.room().name(), "test-room");
  auto s = session();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->publisher()->is_connected());
  ASSERT_TRUE(s->subscriber());
  EXPECT_TRUE(s->subscriber()->is_connected());
  EXPECT_FALSE(s->single_pc_mode());
  // The server's TURN credentials reached the configuration, not the log.
  ASSERT_EQ(s->options().rtc_config.ice_servers.size(), 1u);
  EXPECT_EQ(s->options().rtc_config.ice_servers[0].password, kTurnPassword);
}

TEST_F(EngineFixture, TricklesAreWrittenMidIndexCandidateAndNotFinal) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
  sync(sfu);
  auto trickles =
      sfu.seen([](const Json& e) { return e.value("event", "") == "request" && e.value("kind", "") == "trickle"; });
  ASSERT_FALSE(trickles.empty());
  for (const auto& t : trickles) {
    const auto& body = t["body"];
    std::string init = body.value("candidateInit", "");
    auto mid = init.find("\"sdpMid\":"), index = init.find("\"sdpMLineIndex\":"), cand = init.find("\"candidate\":");
    ASSERT_EQ(mid, 1u) << init;
    EXPECT_LT(mid, index) << init;
    EXPECT_LT(index, cand) << init;
    EXPECT_FALSE(body.value("final", false)) << init;
  }
}

TEST_F(EngineFixture, RefusedJoinsRetryUnlessTheServerRefusedTheToken) {
  struct Case {
    int status;
    std::size_t attempts;
  };
  for (auto c : {Case{401, 1}, Case{403, 1}, Case{500, 4}}) {
    SCOPED_TRACE(c.status);
    SfuProcess sfu(kToken, {{"refuse_status", c.status}, {"refuse_body", "no"}});
    auto mark = log_now();
    auto r = connect(sfu, options());
    ASSERT_FALSE(r);
    auto* signal = r.error().get_if<EngineError::Signal>();
    ASSERT_TRUE(signal) << r.error().text();
    EXPECT_EQ(signal->failure.status(), c.status);
    sync(sfu);
    EXPECT_EQ(sfu.seen_event("refused").size(), c.attempts);
    auto refusals = find("authentication rejected during connect (", mark);
    auto retries = find("failed to connect: ", mark);
    if (c.attempts == 1) {
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_EQ(refusals[0].level, log::Level::warn);
      EXPECT_TRUE(refusals[0].message.ends_with("); not retrying")) << refusals[0].message;
      EXPECT_TRUE(retries.empty());
    } else {
      EXPECT_TRUE(refusals.empty());
      ASSERT_EQ(retries.size(), 3u);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(retries[i].level, log::Level::warn);
        EXPECT_TRUE(retries[i].message.ends_with(", retrying... (" + std::to_string(i + 1) + "/3)"))
            << retries[i].message;
      }
    }
  }
}

// The runtime's own records: one runtime serves every attempt of a connect
// and stays with the engine until the engine goes.
TEST_F(EngineFixture, AConnectTakesTheRuntimeOnceForAllItsAttempts) {
  constexpr std::string_view kRuntime = "livekit::rtc_engine::lk_runtime";
  const auto& log = Capture::installed();
  auto count = [&](std::string_view what, std::size_t from) { return log.count(kRuntime, what, from); };
  auto mark = log_now();
  { auto probe = LkRuntime::instance(); }
  ASSERT_EQ(count("LkRuntime::drop()", mark), 1) << "something else keeps the runtime alive";

  {
    SfuProcess sfu(kToken, {{"refuse_status", 500}});
    mark = log_now();
    ASSERT_FALSE(connect(sfu, options()));
    sync(sfu);
    EXPECT_EQ(sfu.seen_event("refused").size(), 4u);
    EXPECT_EQ(count("LkRuntime::new()", mark), 1);
    EXPECT_EQ(count("LkRuntime::drop()", mark), 1);
  }

  SfuProcess sfu(kToken);
  mark = log_now();
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
  EXPECT_EQ(count("LkRuntime::new()", mark), 1);
  EXPECT_EQ(count("LkRuntime::drop()", mark), 0);
  run(engine_->close(DisconnectReason::ClientInitiated));
  engine_.reset();
  events_.reset();
  EXPECT_TRUE(log.wait_for_count("LkRuntime::drop()", 1, 10s, mark));
  EXPECT_EQ(count("LkRuntime::new()", mark), 1);
}

// Waits for a log record (from `mark` on) written by the engine's tasks.
bool wait_log(std::string_view part, std::size_t mark) {
  for (int i = 0; i < 200; ++i) {
    if (tl::test::LogCapture::installed().contains(part, mark)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The largest retry count: one more attempt than that must neither wrap to
// zero attempts nor stop the count short.
TEST_F(EngineFixture, TheLargestRetryCountStillMakesAttemptsAndCountsThemInFull) {
  auto o = options();
  o.join_retries = 4294967295u;
  {
    SfuProcess sfu(kToken, {{"refuse_status", 401}});
    auto mark = log_now();
    auto r = connect(sfu, o);
    ASSERT_FALSE(r);
    sync(sfu);
    EXPECT_EQ(sfu.seen_event("refused").size(), 1u);
    EXPECT_EQ(find("; not retrying", mark).size(), 1u);
  }
  SfuProcess sfu(kToken, {{"refuse_status", 500}, {"fast_publish", true}});
  auto mark = log_now();
  // Should the SFU die, the attempts would go on for good against a closed
  // port: a limit far past a join ends them, and the test fails.
  auto attempt = [](std::string url,
                    EngineOptions opts) -> asio::awaitable<std::optional<EngineResult<RtcEngine::Connected>>> {
    auto r = co_await async::with_timeout(90s, RtcEngine::connect(std::move(url), kToken, std::move(opts)));
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  };
  auto pending = asio::co_spawn(rt_->executor(), attempt(sfu.url(), o), asio::use_future);
  ASSERT_TRUE(wait_log("retrying... (2/4294967295)", mark));
  sfu.set({{"refuse_status", 0}});
  auto joined = pending.get();
  ASSERT_TRUE(joined) << "the attempts went on past their limit";
  auto r = std::move(*joined);
  ASSERT_TRUE(r) << r.error().text();
  engine_ = r->engine;
  auto retries = find("failed to connect: ", mark);
  ASSERT_GE(retries.size(), 2u);
  for (std::size_t i = 0; i < retries.size(); ++i) {
    EXPECT_TRUE(retries[i].message.ends_with(", retrying... (" + std::to_string(i + 1) + "/4294967295)"))
        << retries[i].message;
  }
}

TEST_F(EngineFixture, WithoutIceEveryAttemptTimesOutAndClosesItsSocket) {
  SfuProcess sfu(kToken, {{"ice", false}, {"fast_publish", true}});
  auto o = options();
  o.pc_ready_timeout = 1500ms;
  auto mark = log_now();
  auto r = connect(sfu, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection error: wait_pc_connection timed out");
  auto retries = find("failed to connect: connection error: wait_pc_connection timed out, retrying... (", mark);
  EXPECT_EQ(retries.size(), 3u);
  sync(sfu);
  EXPECT_EQ(sfu.seen_event("joined").size(), 4u);
  int closed = 0;
  auto fourth = sfu.wait_for([&](const Json& e) { return e.value("event", "") == "ws_closed" && ++closed == 4; });
  EXPECT_FALSE(fourth.is_null());
  EXPECT_EQ(sfu.seen_event("ws_closed").size(), 4u);
}

TEST_F(EngineFixture, AConnectCancelledByItsCallersLimitClosesItsSession) {
  SfuProcess sfu(kToken, {{"ice", false}, {"fast_publish", true}});
  auto limited = [](std::string url, EngineOptions o) -> asio::awaitable<bool> {
    auto r = co_await async::with_timeout(1s, RtcEngine::connect(url, kToken, o));
    co_return r.has_value();
  };
  EXPECT_FALSE(run(limited(sfu.url(), options())));
  EXPECT_FALSE(sfu.wait_event("ws_closed").is_null());
  sync(sfu);
  EXPECT_EQ(sfu.seen_event("joined").size(), 1u);
  EXPECT_EQ(count_requests(sfu, "leave"), 1u);
}

// A refused attempt ends with an error, not by the cancellation: the caller's
// limit must still end the attempts, not only the one it fell into. Without
// it all of them run (some twenty seconds here), and the count shows it.
TEST_F(EngineFixture, AConnectCancelledBetweenRefusedAttemptsMakesNoFurtherAttempts) {
  SfuProcess sfu(kToken, {{"refuse_status", 500}});
  auto o = options();
  o.join_retries = 20000;
  auto limited = [](std::string url, EngineOptions o) -> asio::awaitable<bool> {
    auto r = co_await async::with_timeout(1s, RtcEngine::connect(url, kToken, o));
    co_return r.has_value();
  };
  EXPECT_FALSE(run(limited(sfu.url(), o)));
  sync(sfu);
  EXPECT_LT(sfu.seen_event("refused").size(), 20001u);
}

TEST_F(EngineFixture, ServerMessagesBecomeEngineEventsAndAMalformedOneIsLoggedAndSkipped) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
  auto mark = log_now();
  sfu.command({{"cmd", "send"}, {"response", {{"trickle", {{"candidateInit", "not json"}, {"target", 0}}}}}});
  sfu.command({{"cmd", "send"}, {"response", {{"room_update", {{"room", {{"sid", "RM_X"}}}}}}}});
  auto room = next_event<events::RoomUpdate>();
  ASSERT_TRUE(room);
  EXPECT_EQ(room->room->sid(), "RM_X");
  auto failures = find("failed to handle signal: Internal(", mark);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, log::Level::error);

  sfu.command({{"cmd", "send"}, {"response", {{"mute", {{"sid", "TR_9"}, {"muted", true}}}}}});
  auto muted = next_event<events::TrackMuted>();
  ASSERT_TRUE(muted);
  EXPECT_EQ(muted->sid, "TR_9");
  EXPECT_TRUE(muted->muted);

  sfu.command({{"cmd", "send"}, {"response", {{"track_subscribed", {{"track_sid", "TR_7"}}}}}});
  auto subscribed = next_event<events::LocalTrackSubscribed>();
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(subscribed->track_sid, "TR_7");

  sfu.command({{"cmd", "send"}, {"response", {{"refresh_token", kToken + ".refreshed"}}}});
  auto refreshed = next_event<events::RefreshToken>();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->token, kToken + ".refreshed");
  EXPECT_EQ(refreshed->url, sfu.url());

  sfu.command({{"cmd", "participant_update"},
               {"participants", Json::array({{{"sid", "PA_77"}, {"identity", "guest"}, {"state", 1}}})}});
  auto update = next_event<events::ParticipantUpdate>();
  ASSERT_TRUE(update);
  ASSERT_EQ(update->updates.size(), 1u);
  EXPECT_EQ(update->updates[0]->identity(), "guest");
}

TEST_F(EngineFixture, ServerLeaveDisconnectsOrAsksForAReconnection) {
  struct Case {
    int action;
    const char* warning;
    bool full;
  };
  for (auto c : {Case{1, "received session close: server request to leave ServerShutdown Resume", false},
                 Case{2, "received session close: server request to leave ServerShutdown Reconnect", true}}) {
    SCOPED_TRACE(c.action);
    // Nothing published yet: a resume is still possible.
    SfuProcess sfu(kToken);
    ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
    auto mark = log_now();
    sfu.command({{"cmd", "leave"}, {"reason", 3}, {"action", c.action}});
    // The reconnect task announces a resume or a restart first.
    if (c.full) {
      EXPECT_TRUE(next_event<events::Restarting>());
    } else {
      EXPECT_TRUE(next_event<events::Resuming>());
    }
    auto warnings = find(c.warning, mark);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::warn);
    run(engine_->close(DisconnectReason::ClientInitiated));
    engine_.reset();
  }

  SfuProcess sfu(kToken, {{"fast_publish", true}});
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
  auto mark = log_now();
  sfu.command({{"cmd", "leave"}, {"reason", 3}, {"action", 0}});
  auto gone = next_event<events::Disconnected>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, DisconnectReason::ServerShutdown);
  EXPECT_TRUE(find("received session close", mark).empty());
  auto closed = run(engine_->session());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "connection error: engine is closed");
}

TEST_F(EngineFixture, PublishingThroughTheEngineSendsOneOfferAndTheSfuHearsTheTone) {
  SfuProcess sfu(kToken);
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
  auto s = session();
  ASSERT_TRUE(s);
  auto factory = LkRuntime::instance()->pc_factory();
  ASSERT_TRUE(factory);
  auto source = rtc::AudioSource::create(48000, 1);
  auto track = (*factory)->create_audio_track(rtc::create_random_uuid(), source);
  rtc::RtpTransceiverInit init;
  init.direction = rtc::RtpTransceiverDirection::SendOnly;
  init.stream_ids = {"agent-stream"};
  auto transceiver = s->publisher()->peer_connection()->add_transceiver(track, init);
  ASSERT_TRUE(transceiver) << transceiver.error().full();
  ToneFeeder feeder(source, 440);

  auto [slot_tx, slot_rx] = RtcSession::TrackInfoSlot::create();
  on_strand([&, tx = std::move(slot_tx)]() mutable { s->add_pending_track(track->id(), std::move(tx)); });
  livekit::SignalRequest add_track;
  add_track.mutable_add_track()->set_cid(track->id());
  add_track.mutable_add_track()->set_name("microphone");
  add_track.mutable_add_track()->set_type(livekit::AUDIO);
  add_track.mutable_add_track()->set_source(livekit::MICROPHONE);
  run(engine_->send_request(std::move(add_track)));
  for (int i = 0; i < 3; ++i) engine_->publisher_negotiation_needed();

  auto info =
      run([](RtcSession::TrackInfoSlot::Receiver rx) -> asio::awaitable<std::optional<Proto<livekit::TrackInfo>>> {
        auto got = co_await async::with_timeout(10s, rx.recv());
        if (!got || !*got) co_return std::nullopt;
        co_return std::move(**got);
      }(std::move(slot_rx)));
  ASSERT_TRUE(info);
  EXPECT_TRUE((*info)->sid().starts_with("TR_"));

  auto tone = sfu.wait_event("tone", 20s);
  ASSERT_FALSE(tone.is_null());
  EXPECT_NEAR(tone["frequency"].get<double>(), 440.0, 440.0 * 0.02);
  EXPECT_EQ(count_requests(sfu, "offer"), 1u);
  EXPECT_EQ(find("sending publisher offer: SessionDescription { type: offer, sdp: \"v=0\\r\\n", log_mark()).size(), 1u);
  EXPECT_TRUE(s->publisher()->is_connected());
  EXPECT_EQ(on_strand([&] { return s->max_message_size(); }), 64000u);

  ASSERT_TRUE(run(engine_->mute_track((*info)->sid(), true)));
  auto mute =
      sfu.wait_for([](const Json& e) { return e.value("event", "") == "request" && e.value("kind", "") == "mute"; });
  ASSERT_FALSE(mute.is_null());
  EXPECT_TRUE(mute["body"].value("muted", false));
}

TEST_F(EngineFixture, SingleConnectionModeJoinsOnV1AndFallsBackWithoutIt) {
  for (bool v1 : {true, false}) {
    SCOPED_TRACE(v1);
    SfuProcess sfu(kToken, {{"v1", v1}});
    auto o = options();
    o.signal_options.single_peer_connection = true;
    ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, o));
    auto s = session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->single_pc_mode(), v1);
    EXPECT_EQ(s->subscriber() == nullptr, v1);
    if (v1) {
      // The first offer went with the join and was answered.
      EXPECT_TRUE(s->publisher()->is_connected());
      EXPECT_EQ(count_requests(sfu, "offer"), 0u);
    } else {
      EXPECT_TRUE(s->subscriber()->is_connected());
    }
    run(engine_->close(DisconnectReason::ClientInitiated));
    engine_.reset();
  }
}

TEST_F(EngineFixture, MediaSectionsRequirementAddsReceiveOnlySectionsInOneAnsweredOffer) {
  SfuProcess sfu(kToken);
  auto o = options();
  o.signal_options.single_peer_connection = true;
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, o));
  auto s = session();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->single_pc_mode());
  const auto& pc = s->publisher()->peer_connection();
  auto receive_only = [&](rtc::MediaKind kind) {
    std::size_t n = 0;
    for (const auto& t : pc->transceivers())
      n += t->media_type() == kind && t->direction() == rtc::RtpTransceiverDirection::RecvOnly;
    return n;
  };
  const auto audios = receive_only(rtc::MediaKind::Audio), videos = receive_only(rtc::MediaKind::Video);
  const auto offers = count_requests(sfu, "offer");
  auto mark = log_now();
  sfu.command(
      {{"cmd", "send"}, {"response", {{"media_sections_requirement", {{"num_audios", 2}, {"num_videos", 1}}}}}});
  ASSERT_TRUE(wait_log("received publisher answer: ", mark));
  EXPECT_EQ(find("MediaSectionsRequirement: adding 2 audio and 1 video recvonly transceivers", mark).size(), 1u);
  EXPECT_EQ(receive_only(rtc::MediaKind::Audio), audios + 2);
  EXPECT_EQ(receive_only(rtc::MediaKind::Video), videos + 1);
  EXPECT_EQ(find("negotiating the publisher (debounced)", mark).size(), 1u);
  EXPECT_EQ(count_requests(sfu, "offer"), offers + 1);
  EXPECT_TRUE(find("failed to handle signal", mark).empty());
  EXPECT_TRUE(run(s->wait_pc_connection(10s)));
}

TEST_F(EngineFixture, FastModeFoldsRequestsDuringAnUnansweredOfferIntoOneMoreOffer) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
  auto offers_before = count_requests(sfu, "offer");
  sfu.set({{"answer_delay_ms", 1000}});
  auto mark = log_now();
  engine_->publisher_negotiation_needed();
  ASSERT_TRUE(wait_log("offer sent, waiting for answer...", mark));
  for (int i = 0; i < 3; ++i) engine_->publisher_negotiation_needed();
  ASSERT_TRUE(wait_log("negotiation completed", mark));
  EXPECT_EQ(find("retrying negotiation", mark).size(), 1u);
  EXPECT_EQ(find("answer received successfully", mark).size(), 2u);
  EXPECT_EQ(count_requests(sfu, "offer"), offers_before + 2);
}

TEST_F(EngineFixture, FastModeStopsWaitingForAWithheldAnswerAtItsLimit) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  auto o = options();
  o.answer_timeout = 500ms;
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, o));
  sfu.set({{"answer", "withhold"}});
  auto mark = log_now();
  engine_->publisher_negotiation_needed();
  ASSERT_TRUE(wait_log("negotiation completed", mark));
  EXPECT_EQ(find("timeout waiting for answer", mark).size(), 1u);
  EXPECT_FALSE(sfu.wait_event("answer_withheld").is_null());
  // Nobody waits any more: the next request starts a negotiation at once.
  auto again = log_now();
  engine_->publisher_negotiation_needed();
  ASSERT_TRUE(wait_log("queue_negotiation: starting new negotiation", again));
  ASSERT_TRUE(wait_log("negotiation completed", again));
}

TEST_F(EngineFixture, ARemoteAudioTrackBecomesOneMediaTrackInEitherMode) {
  for (bool single : {false, true}) {
    SCOPED_TRACE(single);
    SfuProcess sfu(kToken, {{"remote_audio", true}});
    auto o = options();
    o.signal_options.single_peer_connection = single;
    ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, o));
    auto media = next_event<events::MediaTrack>(15s);
    ASSERT_TRUE(media);
    ASSERT_TRUE(media->track);
    EXPECT_EQ(media->track->kind(), rtc::MediaKind::Audio);
    EXPECT_TRUE(media->stream.starts_with("PA_REMOTE|TR_")) << media->stream;
    ASSERT_TRUE(media->transceiver);
    auto mid = media->transceiver->mid();
    ASSERT_TRUE(mid);
    EXPECT_EQ(media->transceiver->receiver_track(), media->track);
    if (single) {
      auto ids = on_strand([s = session()] { return s->mid_track_ids(); });
      ASSERT_TRUE(ids.contains(*mid));
      EXPECT_EQ("PA_REMOTE|" + ids[*mid], media->stream);
    }
    // Reported once.
    EXPECT_FALSE(next_event<events::MediaTrack>(1s));
    run(engine_->close(DisconnectReason::ClientInitiated));
    engine_.reset();
  }
}

TEST_F(EngineFixture, AServerClosedPublisherDataChannelIsLoggedAndTheSessionGoesOn) {
  SfuProcess sfu(kToken, {{"fast_publish", true}});
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
  auto opened = sfu.wait_for([](const Json& e) {
    return e.value("event", "") == "data_channel" && e.value("pc", "") == "publisher" &&
           e.value("label", "") == "_reliable";
  });
  ASSERT_FALSE(opened.is_null());
  auto mark = log_now();
  sfu.command({{"cmd", "close_data_channel"}, {"label", "_reliable"}});
  ASSERT_TRUE(wait_log("publisher data channel '_reliable' closed unexpectedly", mark));
  auto reports = find("closed unexpectedly", mark);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].level, log::Level::error);

  // Nothing else follows from it: the session stays and keeps handling.
  auto s = session();
  ASSERT_TRUE(s);
  EXPECT_FALSE(on_strand([&] { return s->closed(); }));
  sfu.command({{"cmd", "send"}, {"response", {{"room_update", {{"room", {{"sid", "RM_AFTER"}}}}}}}});
  auto room = next_event<events::RoomUpdate>();
  ASSERT_TRUE(room);
  EXPECT_EQ(room->room->sid(), "RM_AFTER");
  EXPECT_TRUE(find("received session close", mark).empty());

  // Our own close ends the other channels without a report.
  run(engine_->close(DisconnectReason::ClientInitiated));
  engine_.reset();
  EXPECT_EQ(find("closed unexpectedly", mark).size(), 1u);
}

TEST_F(EngineFixture, ASignalHandlerStillRunningAfterItsLimitIsReportedOnceAndHandlingGoesOn) {
  SfuProcess sfu(kToken, {{"fast_publish", true}, {"ping_interval", 3600}});
  ASSERT_NO_FATAL_FAILURE(connect_engine(sfu, options()));
  auto s = session();
  ASSERT_TRUE(s);
  auto clock = std::make_shared<async::ManualClock>();
  run([](asio::any_io_executor ex, std::shared_ptr<async::ManualClock> c) -> asio::awaitable<void> {
    async::set_time_source(ex, std::move(c));
    co_return;
  }(rt_->executor(), clock));
  // A held transport lock keeps the handler of a publisher candidate waiting.
  auto held = std::make_optional(run(s->publisher()->state_lock().lock()));
  auto mark = log_now();
  Json init = {
      {"sdpMid", "0"}, {"sdpMLineIndex", 0}, {"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host"}};
  sfu.command({{"cmd", "send"}, {"response", {{"trickle", {{"candidateInit", init.dump()}, {"target", 0}}}}}});
  ASSERT_TRUE(wait_log(
      "remote ice_candidate IceCandidate { sdp_mid: \"0\", sdp_mline_index: Some(0), candidate: \"candidate:1 1 udp",
      mark));
  for (int i = 0; i < 200 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(clock->sleepers(), 0u);
  clock->advance(9s);
  sync(sfu);
  EXPECT_TRUE(find("taking too much time", mark).empty());
  clock->advance(1s);
  ASSERT_TRUE(wait_log("signal_event taking too much time: ", mark));
  auto reports = find("signal_event taking too much time: ", mark);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].level, log::Level::error);
  EXPECT_NE(reports[0].message.find("127.0.0.1 9 typ host"), std::string::npos) << reports[0].message;
  clock->advance(60s);

  // Released, the handler ends and the next message is handled.
  held.reset();
  sfu.command({{"cmd", "send"}, {"response", {{"room_update", {{"room", {{"sid", "RM_LATER"}}}}}}}});
  auto room = next_event<events::RoomUpdate>();
  ASSERT_TRUE(room);
  EXPECT_EQ(room->room->sid(), "RM_LATER");
  EXPECT_EQ(find("taking too much time", mark).size(), 1u);
}

}  // namespace
}  // namespace tl::engine::test
