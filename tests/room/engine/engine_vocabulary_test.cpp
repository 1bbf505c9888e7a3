#include <gtest/gtest.h>

#include "room/engine/engine_error.hpp"
#include "room/engine/events.hpp"

namespace {

using namespace tl::engine;

TEST(EngineError, Texts) {
  auto refused = EngineError::signal(tl::signal::SignalError::client(401, "no"));
  EXPECT_TRUE(refused.text().starts_with("signal failure: client error: 401")) << refused.text();
  ASSERT_TRUE(refused.get_if<EngineError::Signal>());
  EXPECT_TRUE(refused.get_if<EngineError::Signal>()->failure.is_auth_refusal());
  EXPECT_EQ(EngineError::rtc(tl::Failure("Failed to set remote answer sdp: ICE ufrag")).text(),
            "internal webrtc failure");
  EXPECT_EQ(EngineError::connection("engine is closed").text(), "connection error: engine is closed");
  EXPECT_EQ(EngineError::internal("Join response missing participant info").text(),
            "internal error: Join response missing participant info");
}

TEST(EngineError, DebugFormNamesTheVariant) {
  const std::pair<EngineError, std::string> cases[] = {
      {EngineError::connection("engine is closed"), "Connection(\"engine is closed\")"},
      {EngineError::internal("no \"room\""), "Internal(\"no \\\"room\\\"\")"},
      {EngineError::rtc(tl::Failure("boom")), "Rtc(boom)"},
      {EngineError::signal(tl::signal::SignalError::timeout("validate")), "Signal(timeout: validate)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.debug_text(), text);
}

TEST(EngineError, WebrtcDetailStaysOutOfThePlainForm) {
  auto f = EngineError::rtc(tl::Failure("boom")).to_failure();
  EXPECT_EQ(f.message(), "internal webrtc failure");
  EXPECT_NE(f.full().find("boom"), std::string::npos);
}

TEST(EngineError, SignalFailureKeepsItsKindUnderTheEnginesText) {
  auto refused = EngineError::signal(tl::signal::SignalError::client(401, "invalid token")).to_failure();
  EXPECT_EQ(refused.message(), "signal failure: client error: 401 - invalid token");
  EXPECT_TRUE(refused.is(tl::FailureKind::auth_rejected));
  EXPECT_EQ(refused.http_status(), 401);
  auto late = EngineError::signal(tl::signal::SignalError::timeout("no answer")).to_failure();
  EXPECT_TRUE(late.is(tl::FailureKind::timed_out));
  EXPECT_EQ(late.http_status(), 0);
}

TEST(LeaveAction, OnlyReconnectAsksForARestart) {
  EXPECT_EQ(recovery_for(LeaveAction::Disconnect), Recovery::Disconnect);
  EXPECT_EQ(recovery_for(LeaveAction::Resume), Recovery::Resume);
  EXPECT_EQ(recovery_for(LeaveAction::Reconnect), Recovery::Restart);
  EXPECT_EQ(leave_action_from(7), LeaveAction::Disconnect);
}

TEST(DisconnectReason, NamesAndUnknownNumbers) {
  EXPECT_EQ(name(DisconnectReason::UnknownReason), "UnknownReason");
  EXPECT_EQ(name(DisconnectReason::SignalClose), "SignalClose");
  EXPECT_EQ(name(DisconnectReason::AgentError), "AgentError");
  EXPECT_EQ(static_cast<int>(DisconnectReason::MediaFailure), 15);
  EXPECT_EQ(disconnect_reason_from(16), DisconnectReason::AgentError);
  EXPECT_EQ(disconnect_reason_from(17), DisconnectReason::UnknownReason);
  EXPECT_EQ(disconnect_reason_from(-1), DisconnectReason::UnknownReason);
}

TEST(SessionEvent, CloseStaysWithTheEngineAndTheRestMovesOn) {
  EXPECT_FALSE(
      to_engine_event(events::Close{"pc_state failed", DisconnectReason::UnknownReason, LeaveAction::Resume, false}));
  auto e = to_engine_event(events::TrackMuted{"TR_x", true});
  ASSERT_TRUE(e);
  ASSERT_TRUE(std::holds_alternative<events::TrackMuted>(*e));
  EXPECT_EQ(std::get<events::TrackMuted>(*e).sid, "TR_x");
  auto d = to_engine_event(events::Data{{}, "alice", {1, 2, 3}, "t", DataPacketKind::Lossy, 0});
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<events::Data>(*d).payload.size(), 3u);
}

TEST(SessionEvent, DebugText) {
  EXPECT_EQ(debug_text(events::Close{"pc_state failed", DisconnectReason::UnknownReason, LeaveAction::Resume, false}),
            "Close { source: \"pc_state failed\", reason: UnknownReason, action: Resume, retry_now: false }");
  EXPECT_EQ(debug_text(events::TrackMuted{"TR_a", true}), "TrackMuted { sid: \"TR_a\", muted: true }");
  EXPECT_EQ(debug_text(events::RemoteDataTrackInput{tl::signal::StopInput{}}), "RemoteDataTrackInput(Stop)");
  auto info = std::make_shared<livekit::ParticipantInfo>();
  info->set_identity("alice");
  auto update = debug_text(events::ParticipantUpdate{{info}});
  EXPECT_TRUE(update.starts_with("ParticipantUpdate { updates: [")) << update;
  EXPECT_NE(update.find("alice"), std::string::npos) << update;
  // A refreshed access token is a credential and never printed.
  auto t = debug_text(events::RefreshToken{"wss://x", "secret-token"});
  EXPECT_EQ(t.find("secret-token"), std::string::npos);
  EXPECT_NE(t.find("wss://x"), std::string::npos);
}

TEST(ReplySender, FiredOrDroppedBothEndTheWait) {
  auto [tx, rx] = Reply::create();
  auto ev = EngineEvent(events::Resumed{std::move(tx)});
  ASSERT_TRUE(std::get<events::Resumed>(ev).tx.send(std::monostate{}));
  EXPECT_TRUE(rx.try_recv().has_value());

  auto [tx2, rx2] = Reply::create();
  { auto dropped = EngineEvent(events::Restarting{std::move(tx2)}); }
  auto r = rx2.try_recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tl::async::RecvError::closed);
}

}  // namespace
