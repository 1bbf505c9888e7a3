// The signalling client against the test SFU on 127.0.0.1: join, refusals,
// keepalive, dropped connections, resume, region fallback. Every test also
// checks that no token or TURN credential reached a log line.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "platform/async/clock.hpp"
#include "platform/signal/region_url_provider.hpp"
#include "platform/signal/signal_client.hpp"
#include "sfu_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tl::signal {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = test::SfuProcess::Json;
using namespace std::chrono_literals;

const std::string kToken = "eyJ.test-token.sig";
const std::string kRefreshed = "eyJ.refreshed-token.sig";
const Json kTurn = Json::array(
    {{{"urls", {"turn:127.0.0.1:3478"}}, {"username", "sfu-turn-user"}, {"credential", "sfu-turn-secret"}}});
const std::vector<std::string> kSecrets = {kToken,          kRefreshed,       "test-token", "refreshed-token",
                                           "sfu-turn-user", "sfu-turn-secret"};

class SignalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_from_ = test::LogCapture::installed().mark();
    thread_ = std::thread([this] { ctx_.run(); });
  }
  void TearDown() override {
    work_.reset();
    ctx_.stop();
    thread_.join();
    EXPECT_TRUE(test::no_secret_logged(kSecrets, log_from_));
  }

  template <class T>
  T sync(asio::awaitable<T> a) {
    return asio::co_spawn(ctx_, std::move(a), asio::use_future).get();
  }
  void sync(asio::awaitable<void> a) { asio::co_spawn(ctx_, std::move(a), asio::use_future).get(); }

  SignalResult<SignalClient::Joined> join(const std::string& url, SignalOptions o = {}, std::string token = kToken) {
    return sync(SignalClient::connect(ctx_.get_executor(), url, std::move(token), std::move(o)));
  }

  // Next event within the limit, or nothing.
  std::optional<SignalEvent> next(SignalEvents& ev, std::chrono::milliseconds limit = 10s) {
    return sync([&]() -> asio::awaitable<std::optional<SignalEvent>> {
      asio::steady_timer t(co_await asio::this_coro::executor, limit);
      auto r = co_await (ev.recv() || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) co_return std::nullopt;
      co_return std::move(std::get<0>(r));
    }());
  }

  // First message of the given kind, skipping others (pongs and the like).
  std::optional<livekit::SignalResponse> next_message(SignalEvents& ev, livekit::SignalResponse::MessageCase kind) {
    for (int i = 0; i < 50; ++i) {
      auto e = next(ev);
      if (!e) return std::nullopt;
      if (auto* m = std::get_if<livekit::SignalResponse>(&*e); m && m->message_case() == kind) return *m;
      if (std::holds_alternative<SignalClosed>(*e)) return std::nullopt;
    }
    return std::nullopt;
  }

  // Polls a condition another thread makes true; false when it stays false.
  template <class Pred>
  static bool until(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::optional<SignalClosed> next_closed(SignalEvents& ev, std::chrono::milliseconds limit) {
    for (;;) {
      auto e = next(ev, limit);
      if (!e) return std::nullopt;
      if (auto* c = std::get_if<SignalClosed>(&*e)) return *c;
    }
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::thread thread_;
  // Whether this test logged a line containing `text`.
  bool logged(std::string_view text) const { return test::LogCapture::installed().contains(text, log_from_); }
  std::size_t log_from_ = 0;
};

Json signalling_only(Json extra = Json::object()) {
  Json j = {{"subscriber_offer", false}, {"ice_servers", kTurn}};
  j.update(extra);
  return j;
}

livekit::SignalRequest mute(const std::string& sid) {
  livekit::SignalRequest r;
  r.mutable_mute()->set_sid(sid);
  r.mutable_mute()->set_muted(true);
  return r;
}

TEST_F(SignalClientTest, JoinDeliversJoinResponseThenFurtherResponses) {
  test::SfuProcess sfu(kToken, signalling_only({{"refresh_token", kRefreshed}}));
  auto joined = join(sfu.url());
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(joined->join.participant().sid().rfind("PA_", 0), 0u);
  EXPECT_EQ(joined->join.ice_servers(0).credential(), "sfu-turn-secret");
  EXPECT_TRUE(joined->join.subscriber_primary());
  EXPECT_FALSE(joined->client->single_pc_mode());
  EXPECT_EQ(joined->client->url(), sfu.url());

  Json connect = sfu.wait_event("connect");
  EXPECT_EQ(connect["path"], "/rtc");
  EXPECT_EQ(connect["auth"], "header");
  EXPECT_EQ(connect["query"]["protocol"], "16");
  EXPECT_EQ(connect["query"]["sdk"], "cpp");
  EXPECT_EQ(connect["query"]["version"], "0.2.16");
  EXPECT_EQ(connect["query"]["auto_subscribe"], "1");
  EXPECT_EQ(connect["query"]["client_protocol"], "2");

  // The refreshed token arrives as an event and becomes the client's token.
  auto refresh = next_message(joined->events, livekit::SignalResponse::kRefreshToken);
  ASSERT_TRUE(refresh);
  EXPECT_EQ(joined->client->token(), kRefreshed);

  sfu.command({{"cmd", "participant_update"}, {"participants", {{{"sid", "PA_other"}, {"identity", "listener"}}}}});
  auto update = next_message(joined->events, livekit::SignalResponse::kUpdate);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->update().participants(0).identity(), "listener");

  // Close sends what was taken (the leave) first, then ends the event queue.
  livekit::SignalRequest leave;
  leave.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
  sync(joined->client->send(leave));
  sync(joined->client->close());
  EXPECT_FALSE(sfu.wait_event("ws_closed").is_null());
  EXPECT_EQ(sfu.seen([](const Json& e) { return e.value("kind", "") == "leave"; }).size(), 1u);
  while (auto e = next(joined->events, 2s)) {
    EXPECT_FALSE(std::holds_alternative<SignalClosed>(*e)) << "our own close is not reported";
  }
  EXPECT_FALSE(joined->client->has_stream());
}

TEST_F(SignalClientTest, SinglePeerConnectionJoinAndFallbackToTwoConnections) {
  struct Case {
    bool server_has_v1;
    const char* path;
    bool single_pc;
  } cases[] = {{true, "/rtc/v1", true}, {false, "/rtc", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::SfuProcess sfu(kToken, signalling_only({{"v1", c.server_has_v1}}));
    SignalOptions o;
    o.single_peer_connection = true;
    auto joined = join(sfu.url(), o);
    ASSERT_TRUE(joined) << joined.error().text();
    EXPECT_EQ(joined->client->single_pc_mode(), c.single_pc);
    Json connects =
        sfu.wait_for([&](const Json& e) { return e.value("event", "") == "connect" && e["path"] == c.path; });
    ASSERT_FALSE(connects.is_null());
    if (c.single_pc) {
      EXPECT_EQ(connects["join_request"]["client_info"]["protocol"], 16);
      EXPECT_EQ(connects["join_request"]["client_info"]["sdk"], 10);
      EXPECT_EQ(connects["join_request"]["connection_settings"]["auto_subscribe"], true);
    }
    sync(joined->client->close());
  }

  // A missing room is a refusal, not a sign of an older server: no second try on /rtc.
  test::SfuProcess sfu(kToken,
                       signalling_only({{"refuse_status", 404}, {"refuse_body", "requested room does not exist"}}));
  SignalOptions o;
  o.single_peer_connection = true;
  auto refused = join(sfu.url(), o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 404);
  sfu.command({{"cmd", "set"}});  // flush the SFU's events
  EXPECT_EQ(sfu.seen_event("refused").size(), 1u);
}

TEST_F(SignalClientTest, RefusedHandshakeCarriesStatusAndIsNotRetried) {
  struct Case {
    const char* name;
    std::string token;
    Json settings;
    std::uint16_t status;
    bool auth;
  } cases[] = {
      {"bad token", "eyJ.wrong", signalling_only(), 401, true},
      {"forbidden", kToken, signalling_only({{"refuse_status", 403}}), 403, true},
      {"room missing", kToken,
       signalling_only({{"refuse_status", 404}, {"refuse_body", "requested room does not exist"}}), 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SfuProcess sfu(kToken, c.settings);
    // Region fallback on: a refused token must still end after one attempt.
    auto r = sync(
        SignalClient::connect_with_region_fallback(ctx_.get_executor(), sfu.url(), c.token, {}, std::nullopt, c.auth));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SignalError::Kind::client);
    EXPECT_EQ(r.error().status(), c.status);
    EXPECT_EQ(r.error().is_auth_refusal(), c.auth);
    EXPECT_EQ(r.error().text().rfind("client error: ", 0), 0u);
    // Callers branch on the kind; the text stays the signalling text.
    const Failure f = r.error().to_failure();
    EXPECT_EQ(f.is(FailureKind::auth_rejected), c.auth);
    EXPECT_EQ(f.http_status(), c.auth ? c.status : 0);
    EXPECT_EQ(f.full(), r.error().text());
    sfu.command({{"cmd", "set"}});  // flush the SFU's events
    EXPECT_EQ(sfu.seen_event("refused").size(), 1u);
    EXPECT_TRUE(sfu.seen_event("regions_request").empty());
  }
}

TEST_F(SignalClientTest, KeepalivePingsFlowAndSilentServerIsDetected) {
  // The server's own figures (5 s pings, 10 s silence) on the manual clock.
  auto clock = std::make_shared<async::ManualClock>();
  async::set_time_source(ctx_.get_executor(), clock);
  test::SfuProcess sfu(kToken, signalling_only({{"ping_interval", 5}, {"ping_timeout", 10}}));
  auto joined = join(sfu.url());
  ASSERT_TRUE(joined) << joined.error().text();
  auto tasks = joined->client->tasks();

  ASSERT_TRUE(until([&] { return clock->sleepers() == 1; }));  // the keepalive waits for its first ping
  const std::size_t mark = sfu.mark();
  clock->advance(5s);
  EXPECT_FALSE(sfu.wait_for([](const Json& e) { return e.value("kind", "") == "ping_req"; }, 10s, mark).is_null());
  auto pong = next_message(joined->events, livekit::SignalResponse::kPongResp);
  ASSERT_TRUE(pong);
  EXPECT_GT(pong->pong_resp().last_ping_timestamp(), 0);
  EXPECT_TRUE(joined->client->has_stream());

  sfu.set({{"pong", false}});
  // Silence: pings at 10 s, the limit at 15 s (the last pong came at 5 s).
  std::optional<SignalClosed> closed;
  for (int step = 0; step < 4 && !closed; ++step) {
    ASSERT_TRUE(until([&] { return clock->sleepers() == 1; }));
    clock->advance(5s);
    closed = next_closed(joined->events, step < 1 ? 200ms : 10s);
  }
  ASSERT_TRUE(closed) << "a silent server must be detected";
  EXPECT_EQ(closed->reason, "no pong from the server within 10 s");
  EXPECT_FALSE(joined->client->has_stream());
  sync(joined->client->close());
  EXPECT_EQ(tasks->running(), 0u) << "close() ends every task of the client";
}

TEST_F(SignalClientTest, ConnectionEndedByTheServerIsReported) {
  struct Case {
    const char* cmd;
    const char* reason_part;
  } cases[] = {{"drop", ""}, {"close", "closed by the server"}};
  // One server for both: starting one costs seconds on a loaded machine.
  test::SfuProcess sfu(kToken, signalling_only());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto joined = join(sfu.url());
    ASSERT_TRUE(joined) << joined.error().text();
    sfu.command({{"cmd", c.cmd}});
    auto closed = next_closed(joined->events, 10s);
    ASSERT_TRUE(closed);
    EXPECT_NE(closed->reason.find(c.reason_part), std::string::npos) << closed->reason;
    EXPECT_FALSE(joined->client->has_stream());
    // Requests that can wait are kept for a resume; nothing is written to a dead socket.
    sync(joined->client->send(mute("TR_late")));
  }
}

// A server that outruns a reader that reads nothing for a while: updates a
// later one supersedes fold while unread, so the connection stays and the
// newest state of every participant arrives; what folding cannot absorb (new
// participants every time, or messages of another kind) still ends the
// connection once past the bounds.
TEST_F(SignalClientTest, AnUnreadFloodFoldsUpdatesAndEndsTheConnectionOnlyWhenStillPastTheBounds) {
  const Json room_update = {{"room_update", {{"room", {{"sid", "RM_FLOOD"}}}}}};
  struct Case {
    const char* name;
    Json flood;
    bool ends;
  } cases[] = {
      {"updates of the same participants", {{"count", 5000}, {"participants", 20}}, false},
      {"updates of new participants every time",
       {{"count", 3000}, {"participants", 20}, {"distinct", true}, {"metadata", 600}},
       true},
      {"messages that do not fold", {{"count", 2500}, {"response", room_update}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SfuProcess sfu(kToken, signalling_only());
    auto joined = join(sfu.url());
    ASSERT_TRUE(joined) << joined.error().text();
    const std::size_t mark = sfu.mark();
    Json flood = c.flood;
    flood["cmd"] = "flood";
    sfu.command(flood);
    if (c.ends) {
      // Read only once the server has seen the connection end.
      ASSERT_FALSE(sfu.wait_event("ws_closed", 60s, mark).is_null());
      auto closed = next_closed(joined->events, 10s);
      ASSERT_TRUE(closed);
      EXPECT_NE(closed->reason.find("the server sent more signal messages than are handled"), std::string::npos)
          << closed->reason;
      EXPECT_TRUE(joined->client->overflowed());
      continue;
    }
    Json ended = sfu.wait_event("flood_ended", 60s, mark);
    ASSERT_FALSE(ended.is_null());
    // Everything the flood sent arrives before this.
    sfu.command({{"cmd", "send"}, {"response", {{"room_update", {{"room", {{"sid", "RM_AFTER"}}}}}}}});
    std::map<std::string, std::string> newest;
    std::size_t updates = 0;
    for (bool after = false; !after;) {
      auto e = next(joined->events);
      ASSERT_TRUE(e);
      if (auto* closed = std::get_if<SignalClosed>(&*e)) FAIL() << "connection ended: " << closed->reason;
      const auto& m = std::get<livekit::SignalResponse>(*e);
      if (m.has_update()) {
        ++updates;
        for (const auto& p : m.update().participants()) newest[p.sid()] = p.metadata();
      }
      after = m.has_room_update() && m.room_update().room().sid() == "RM_AFTER";
    }
    EXPECT_LT(updates, 5000u);
    EXPECT_EQ(newest.size(), 20u);
    for (const auto& [sid, metadata] : newest) EXPECT_EQ(metadata, ended["last_metadata"]) << sid;
    EXPECT_FALSE(joined->client->overflowed());
    EXPECT_TRUE(joined->client->has_stream());
  }
}

TEST_F(SignalClientTest, MessagesRightBeforeTheServerClosesAreNotLost) {
  // Join, refresh and close leave the server together: the join completes the
  // connect, the refresh reaches the queue, then the close is reported.
  test::SfuProcess sfu(kToken, signalling_only({{"refresh_token", kRefreshed}, {"close_after_join", true}}));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto joined = join(sfu.url());
    ASSERT_TRUE(joined) << joined.error().text();
    auto first = next(joined->events);
    ASSERT_TRUE(first);
    auto* refresh = std::get_if<livekit::SignalResponse>(&*first);
    ASSERT_TRUE(refresh && refresh->has_refresh_token());
    EXPECT_EQ(joined->client->token(), kRefreshed);
    ASSERT_TRUE(next_closed(joined->events, 10s));
    sync(joined->client->close());
  }
}

TEST_F(SignalClientTest, ScriptedServerMessagesArriveInOrder) {
  test::SfuProcess sfu(kToken, signalling_only());
  auto joined = join(sfu.url());
  ASSERT_TRUE(joined) << joined.error().text();
  for (int action : {0, 1, 2}) sfu.command({{"cmd", "leave"}, {"reason", 3}, {"action", action}});
  sfu.command({{"cmd", "send"}, {"response", {{"mute", {{"sid", "TR_1"}, {"muted", true}}}}}});
  sfu.command({{"cmd", "send"}, {"response", {{"room_update", {{"room", {{"sid", "RM_LATE"}}}}}}}});
  for (int action : {0, 1, 2}) {
    auto leave = next_message(joined->events, livekit::SignalResponse::kLeave);
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->leave().reason(), livekit::SERVER_SHUTDOWN);
    EXPECT_EQ(static_cast<int>(leave->leave().action()), action);
  }
  auto muted = next_message(joined->events, livekit::SignalResponse::kMute);
  ASSERT_TRUE(muted);
  EXPECT_EQ(muted->mute().sid(), "TR_1");
  EXPECT_TRUE(muted->mute().muted());
  auto room = next_message(joined->events, livekit::SignalResponse::kRoomUpdate);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->room_update().room().sid(), "RM_LATE");
  sync(joined->client->close());
}

TEST_F(SignalClientTest, DroppedClientClosesItsConnection) {
  test::SfuProcess sfu(kToken, signalling_only());
  auto joined = join(sfu.url());
  ASSERT_TRUE(joined) << joined.error().text();
  auto tasks = joined->client->tasks();
  EXPECT_GE(tasks->running(), 1u);  // at least the reader
  joined->client.reset();
  EXPECT_FALSE(sfu.wait_event("ws_closed").is_null());
  EXPECT_FALSE(next(joined->events, 2s)) << "the queue ends without a close report";
  EXPECT_TRUE(until([&] { return tasks->running() == 0; })) << tasks->running() << " tasks left";
}

TEST_F(SignalClientTest, RequestsAreSentInOrder) {
  test::SfuProcess sfu(kToken, signalling_only());
  auto joined = join(sfu.url());
  ASSERT_TRUE(joined) << joined.error().text();
  for (int i = 0; i < 20; ++i) sync(joined->client->send(mute("TR_" + std::to_string(i))));
  sfu.wait_for([](const Json& e) { return e.value("kind", "") == "mute" && e["body"]["sid"] == "TR_19"; });
  auto mutes = sfu.seen([](const Json& e) { return e.value("kind", "") == "mute"; });
  ASSERT_EQ(mutes.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(mutes[i]["body"]["sid"], "TR_" + std::to_string(i));
}

TEST_F(SignalClientTest, ResumeGetsReconnectResponseAndHoldsQueuedRequestsUntilFlushed) {
  test::SfuProcess sfu(kToken, signalling_only({{"refresh_token", kRefreshed}}));
  auto joined = join(sfu.url());
  ASSERT_TRUE(joined) << joined.error().text();
  ASSERT_TRUE(next_message(joined->events, livekit::SignalResponse::kRefreshToken));
  const std::string sid = joined->join.participant().sid();
  // The server now only accepts the refreshed token, as a real one would after expiry.
  sfu.set({{"token", kRefreshed}});

  std::size_t mark = sfu.mark();
  auto resumed = sync(joined->client->restart(sid));
  ASSERT_TRUE(resumed) << resumed.error().text();
  Json connect = sfu.wait_event("connect", 10s, mark);
  EXPECT_EQ(connect["reconnect"], true);
  EXPECT_EQ(connect["query"]["sid"], sid);
  EXPECT_TRUE(joined->client->has_stream());

  // Until the flush, a mute waits while a candidate goes out at once.
  sync(joined->client->send(mute("TR_queued")));
  livekit::SignalRequest trickle;
  trickle.mutable_trickle()->set_candidateinit(R"({"candidate":"","sdpMid":"0","sdpMLineIndex":0})");
  sync(joined->client->send(trickle));
  EXPECT_FALSE(sfu.wait_for([](const Json& e) { return e.value("kind", "") == "trickle"; }, 10s, mark).is_null());
  EXPECT_TRUE(sfu.seen([](const Json& e) { return e.value("kind", "") == "mute"; }, mark).empty());
  sync(joined->client->flush_queue());
  EXPECT_FALSE(sfu.wait_for([](const Json& e) { return e.value("kind", "") == "mute"; }, 10s, mark).is_null());

  // Responses after the resume reach the same event queue; no close was reported.
  sfu.command({{"cmd", "participant_update"}, {"participants", Json::array()}});
  for (;;) {
    auto e = next(joined->events);
    ASSERT_TRUE(e);
    ASSERT_FALSE(std::holds_alternative<SignalClosed>(*e));
    if (std::get<livekit::SignalResponse>(*e).has_update()) break;
  }
  sync(joined->client->close());
}

TEST_F(SignalClientTest, RefusedResumeIsTheLeaveKind) {
  test::SfuProcess sfu(kToken, signalling_only({{"resume", "refuse"}}));
  auto joined = join(sfu.url());
  ASSERT_TRUE(joined) << joined.error().text();
  auto resumed = sync(joined->client->restart(joined->join.participant().sid()));
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().kind(), SignalError::Kind::leave);
  EXPECT_EQ(resumed.error().leave_reason(), livekit::STATE_MISMATCH);
  EXPECT_EQ(resumed.error().leave_action(), livekit::LeaveRequest::RECONNECT);
  EXPECT_EQ(resumed.error().text().rfind("server sent leave during reconnect: reason=", 0), 0u);
  EXPECT_FALSE(joined->client->has_stream());
}

TEST_F(SignalClientTest, ResumeOnEitherPathDropsWhatArrivesBeforeTheReconnectResponse) {
  const Json early = Json::array(
      {{{"room_update", {{"room", {{"sid", "RM_EARLY"}}}}}}, {{"update", {{"participants", Json::array()}}}}});
  struct Case {
    const char* name;
    bool single_pc;
    const char* path;
  } cases[] = {{"two connections", false, "/rtc"}, {"single connection", true, "/rtc/v1"}};
  // One server for both paths: starting one costs seconds on a loaded machine.
  test::SfuProcess sfu(kToken, signalling_only({{"before_reconnect", early}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalOptions o;
    o.single_peer_connection = c.single_pc;
    const std::size_t join_mark = sfu.mark();
    auto joined = join(sfu.url(), o);
    ASSERT_TRUE(joined) << joined.error().text();
    ASSERT_EQ(joined->client->single_pc_mode(), c.single_pc);
    const std::string sid = joined->join.participant().sid();
    ASSERT_FALSE(sfu.wait_event("joined", 10s, join_mark).is_null());  // the join's own events are in

    const std::size_t mark = sfu.mark();
    const std::size_t log_mark = test::LogCapture::installed().mark();
    auto resumed = sync(joined->client->restart(sid));
    ASSERT_TRUE(resumed) << resumed.error().text();
    Json connect = sfu.wait_event("connect", 10s, mark);
    EXPECT_EQ(connect["path"], c.path);
    EXPECT_EQ(connect["reconnect"], true);
    if (c.single_pc) {
      // The resume keys travel inside the join request, with no offer.
      EXPECT_EQ(connect["join_request"]["reconnect"], true);
      EXPECT_EQ(connect["join_request"]["participant_sid"], sid);
      EXPECT_FALSE(connect["join_request"].contains("publisher_offer"));
      EXPECT_FALSE(connect["query"].contains("reconnect"));
    } else {
      EXPECT_EQ(connect["query"]["reconnect"], "1");
      EXPECT_EQ(connect["query"]["sid"], sid);
    }
    EXPECT_TRUE(joined->client->has_stream());
    EXPECT_EQ(joined->client->single_pc_mode(), c.single_pc);

    std::size_t warnings = 0;
    for (const auto& r : test::LogCapture::installed().records(log_mark))
      if (r.level == log::Level::warn &&
          r.message.starts_with("signal message arrived before ReconnectResponse, dropping: "))
        ++warnings;
    EXPECT_EQ(warnings, 2u);

    // The dropped room update never reaches the events: the first one after
    // the resume is the server's next.
    sync(joined->client->flush_queue());
    sfu.command({{"cmd", "send"}, {"response", {{"room_update", {{"room", {{"sid", "RM_LATE"}}}}}}}});
    auto room = next_message(joined->events, livekit::SignalResponse::kRoomUpdate);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->room_update().room().sid(), "RM_LATE");
    sync(joined->client->close());
  }
}

TEST_F(SignalClientTest, JoinAnsweredByAnythingButAJoinResponseFails) {
  struct Case {
    const char* name;
    Json first;
    SignalError::Kind kind;
    const char* text;
  } cases[] = {
      {"leave",
       {{"leave", {{"reason", 3}, {"action", 1}}}},
       SignalError::Kind::leave,
       "server sent leave during reconnect: reason=ServerShutdown, action=Resume"},
      {"room update",
       {{"room_update", {{"room", {{"sid", "RM_X"}}}}}},
       SignalError::Kind::protocol,
       "protocol error: expected JoinResponse, got room_update"},
      {"reconnect response",
       {{"reconnect", Json::object()}},
       SignalError::Kind::protocol,
       "protocol error: expected JoinResponse, got reconnect"},
  };
  // One server for every case: starting one costs seconds on a loaded machine.
  test::SfuProcess sfu(kToken, signalling_only());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sfu.set({{"join_with", c.first}});
    const std::size_t mark = sfu.mark();
    auto r = join(sfu.url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
    if (c.kind == SignalError::Kind::leave) {
      EXPECT_EQ(r.error().leave_reason(), livekit::SERVER_SHUTDOWN);
      EXPECT_EQ(r.error().leave_action(), livekit::LeaveRequest::RESUME);
    } else {
      EXPECT_TRUE(r.error().to_failure().is(FailureKind::protocol));
    }
    // The failed join leaves no connection behind.
    EXPECT_FALSE(sfu.wait_event("ws_closed", 10s, mark).is_null());
  }
}

TEST_F(SignalClientTest, OneLimitCoversTheUpgradeAndTheJoinResponse) {
  // Each step alone fits the short limit; together they do not.
  struct Case {
    std::chrono::milliseconds limit;
    bool joins;
  } cases[] = {{1000ms, false}, {5000ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.count());
    test::SfuProcess sfu(kToken, signalling_only({{"upgrade_delay_ms", 600}, {"join_delay_ms", 600}}));
    SignalOptions o;
    o.connect_timeout = c.limit;
    auto r = join(sfu.url(), o);
    ASSERT_EQ(r.has_value(), c.joins) << (r ? "joined" : r.error().text());
    if (r) {
      sync(r->client->close());
    } else {
      EXPECT_EQ(r.error().kind(), SignalError::Kind::timeout);
    }
  }
}

TEST_F(SignalClientTest, NoJoinResponseWithinTheLimitIsATimeout) {
  test::SfuProcess sfu(kToken, signalling_only({{"send_join", false}}));
  SignalOptions o;
  o.connect_timeout = 500ms;
  auto r = join(sfu.url(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SignalError::Kind::timeout);
  EXPECT_TRUE(r.error().to_failure().is(FailureKind::timed_out));
}

// How a join ended, told apart for the test. `stop` is the join's
// cancellation signal, kept alive as long as the join runs.
asio::awaitable<std::string> join_outcome(asio::awaitable<SignalResult<SignalClient::Joined>> joining,
                                          std::shared_ptr<asio::cancellation_signal> stop) {
  (void)stop;
  try {
    auto joined = co_await std::move(joining);
    if (!joined) co_return "failed: " + joined.error().text();
    co_await joined->client->close();
    co_return "joined";
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) co_return "cancelled";
    co_return std::string("threw: ") + e.what();
  }
}

// The agent stops while the server holds the WebSocket upgrade back, and the
// server answers it a moment later: the upgrade request is the join, so the
// connection that opens must leave (a LeaveRequest before it closes), not be
// dropped, and the caller still hears of its cancellation. An answer that
// comes only after the dial's grace (1 s, on the manual clock) finds the
// dial torn down, the cancellation reported and nothing left waiting.
TEST_F(SignalClientTest, AJoinGivenUpWhileTheServerHoldsTheUpgradeStillLeaves) {
  auto clock = std::make_shared<async::ManualClock>();
  async::set_time_source(ctx_.get_executor(), clock);
  test::SfuProcess sfu(kToken, signalling_only({{"hold_upgrade", true}}));
  struct Case {
    int release_ms;  // after the stop
    bool past_grace;
  } cases[] = {{0, false}, {20, false}, {60, false}, {0, true}};
  int left = 0, within = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.release_ms) + " ms" + (c.past_grace ? " past the grace" : ""));
    const std::size_t from = sfu.mark();
    auto stop = std::make_shared<asio::cancellation_signal>();
    auto connecting = SignalClient::connect(ctx_.get_executor(), sfu.url(), kToken, SignalOptions{});
    auto outcome = asio::co_spawn(ctx_, join_outcome(std::move(connecting), stop),
                                  asio::bind_cancellation_slot(stop->slot(), asio::use_future));
    ASSERT_FALSE(sfu.wait_event("upgrade_held", 10s, from).is_null());
    // Only the dial's deadline waits on the clock; once the stop has reached
    // the dial, its grace waits too (a dial torn down at once ends the join).
    asio::post(ctx_, [stop] { stop->emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(until([&] { return clock->sleepers() == 2 || outcome.wait_for(0s) == std::future_status::ready; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.release_ms));
    if (c.past_grace) {
      clock->advance(1s);
      ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    }
    sfu.command({{"cmd", "release_upgrade"}});
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "cancelled");

    auto is_leave = [](const Json& e) { return e.value("event", "") == "request" && e.value("kind", "") == "leave"; };
    if (c.past_grace) {
      sfu.command({{"cmd", "stats"}});
      EXPECT_TRUE(sfu.seen(is_leave, from).empty());
      continue;
    }
    ++within;
    // A dial torn down at once leaves the server nothing to answer.
    auto released = sfu.seen_event("upgrade_released", from);
    ASSERT_EQ(released.size(), 1u);
    if (!released[0].value("upgraded", false)) {
      ADD_FAILURE() << "the connection was dropped before the server answered its upgrade";
      continue;
    }
    auto first_end =
        sfu.wait_for([&](const Json& e) { return is_leave(e) || e.value("event", "") == "ws_closed"; }, 10s, from);
    const bool leave_first = !first_end.is_null() && is_leave(first_end);
    EXPECT_TRUE(leave_first) << (first_end.is_null() ? "no leave and no close" : first_end.dump());
    if (leave_first) {
      EXPECT_FALSE(sfu.wait_event("ws_closed", 10s, from).is_null());
    }
    left += leave_first;
  }
  std::cout << "signal stop during a held upgrade: " << left << " of " << within << " joins left with a LeaveRequest"
            << std::endl;
}

TEST_F(SignalClientTest, RegionFallbackUsesTheListedRegionsAndItsCache) {
  test::SfuProcess primary(
      kToken, signalling_only({{"refuse_status", 500}, {"refuse_body", "node has exceeded its configured limit"}}));
  test::SfuProcess other(kToken, signalling_only());
  primary.set({{"regions",
                {{{"region", "primary"}, {"url", primary.http_url()}},
                 {{"region", "other"}, {"url", other.http_url()}, {"distance", 100}}}}});

  // One cache across the connects, as the room connector keeps one.
  SignalOptions o;
  o.region_cache = std::make_shared<RegionCache>();
  auto connect = [&] {
    return sync(
        SignalClient::connect_with_region_fallback(ctx_.get_executor(), primary.url(), kToken, o, std::nullopt, true));
  };
  auto joined = connect();
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(joined->client->url(), other.http_url());
  primary.command({{"cmd", "set"}});  // read everything the SFU reported so far
  EXPECT_EQ(primary.seen_event("regions_request").size(), 1u);
  sync(joined->client->close());
  EXPECT_TRUE(logged("unexpected signal error: client error: 500"));
  EXPECT_TRUE(logged("fallback connection to: " + other.http_url()));

  // The list was served with max-age 0: the next fallback fetches again, and
  // when that fails the stale list still serves.
  primary.set({{"regions_status", 503}});
  auto again = connect();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(logged("using stale cached regions for 127.0.0.1:" + std::to_string(primary.port())));
  sync(again->client->close());
}

TEST_F(SignalClientTest, RegionListIsCachedUntilTheServerSaysItIsPinnedElsewhere) {
  test::SfuProcess primary(kToken, signalling_only({{"refuse_status", 500}, {"regions_max_age", 3600}}));
  test::SfuProcess other(kToken, signalling_only());
  primary.set({{"regions", {{{"region", "other"}, {"url", other.http_url()}}}}});
  SignalOptions o;
  o.region_cache = std::make_shared<RegionCache>();
  auto connect = [&] {
    auto r = sync(
        SignalClient::connect_with_region_fallback(ctx_.get_executor(), primary.url(), kToken, o, std::nullopt, true));
    if (r) sync(r->client->close());
    return r.has_value();
  };
  auto fetches = [&] {
    primary.command({{"cmd", "set"}});  // read everything the SFU reported so far
    return primary.seen_event("regions_request").size();
  };

  struct Step {
    int status;
    std::size_t fetches_after;
  };
  // A fresh list serves an ordinary failure; a 451 fetches it again.
  for (const Step& step : {Step{500, 1}, Step{500, 1}, Step{451, 2}, Step{500, 2}}) {
    primary.set({{"refuse_status", step.status}});
    EXPECT_TRUE(connect()) << step.status;
    EXPECT_EQ(fetches(), step.fetches_after) << step.status;
  }
}

TEST_F(SignalClientTest, RegionFetchFailureSurfacesTheOriginalError) {
  test::SfuProcess primary(kToken, signalling_only({{"refuse_status", 500}, {"regions_status", 503}}));
  auto r = sync(
      SignalClient::connect_with_region_fallback(ctx_.get_executor(), primary.url(), kToken, {}, std::nullopt, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500);
  EXPECT_TRUE(logged("failed to fetch region urls: region error: region settings request failed (HTTP 503)"));

  // A self-hosted (non-Cloud) URL never asks for regions.
  primary.command({{"cmd", "set"}});
  std::size_t mark = primary.mark();
  auto plain = join(primary.url());
  ASSERT_FALSE(plain);
  primary.command({{"cmd", "set"}});
  EXPECT_TRUE(primary.seen_event("regions_request", mark).empty());
}

TEST_F(SignalClientTest, WssVerifiesTheServerAgainstTheTrustStore) {
  test::TempDir tmp("tl-signal-tls");
  const std::filesystem::path dir = tmp.path();
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  {
    test::SfuProcess sfu(kToken, signalling_only(), cert, key);
    const std::string url = "wss://localhost:" + std::to_string(sfu.port());

    // Our own certificate is in no trust store: the handshake is refused.
    auto untrusted = join(url);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind(), SignalError::Kind::ws);
    EXPECT_NE(untrusted.error().text().find("TLS handshake"), std::string::npos) << untrusted.error().text();

    // Trusted through the standard OpenSSL variable, and the name matches.
    setenv("SSL_CERT_FILE", cert.c_str(), 1);
    auto trusted = join(url);
    // The certificate names localhost only, so the address does not match it.
    auto wrong_name = join("wss://127.0.0.1:" + std::to_string(sfu.port()));
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(trusted) << trusted.error().text();
    EXPECT_EQ(trusted->join.participant().sid().rfind("PA_", 0), 0u);
    sync(trusted->client->close());
    EXPECT_FALSE(wrong_name);

    // Trusted through the extra CA file the caller passes (the HTTP client's).
    SignalOptions with_ca;
    with_ca.ca_file = cert;
    auto by_option = join(url, with_ca);
    ASSERT_TRUE(by_option) << by_option.error().text();
    sync(by_option->client->close());
  }
}

}  // namespace
}  // namespace tl::signal
