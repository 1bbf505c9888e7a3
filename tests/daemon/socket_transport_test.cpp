// The socket worker and its handle against the fake Engine.

#include "daemon/socket_transport.hpp"

#include <gtest/gtest.h>

#include "platform/async/race.hpp"
#include "platform/async/runtime.hpp"
#include "support/fake_backend.hpp"

namespace tl::daemon {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::EngineEvents;
using test::FakeBackend;

json empty_routes() { return json{{"routes", json::array()}}; }

std::size_t count_of(const FakeBackend& engine, std::string_view ev,
                     const std::function<bool(const json&)>& match = {}) {
  return test::engine_events_of(engine.engine_events(), ev, match).size();
}

bool wait_count(const FakeBackend& engine, std::string_view ev, std::size_t n, std::chrono::milliseconds limit,
                const std::function<bool(const json&)>& match = {}) {
  return engine.wait_engine([&](const EngineEvents& all) { return test::engine_events_of(all, ev, match).size() >= n; },
                            limit);
}

bool is_ping(const json& e) { return e["event"] == "clientAgentDidPing"; }

class SocketTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = async::MultiThreadRuntime::build(2);
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
  }

  std::shared_ptr<SocketTransport> start(std::chrono::milliseconds ping = 10s) {
    SocketClientSettings settings;
    settings.connect_timeout = 5s;
    auto t = SocketTransport::start(ping, make_socket_connector(settings));
    EXPECT_TRUE(t);
    return *t;
  }

  Result<SocketSession> connect(SocketTransport& t, const std::string& url, const std::string& token) {
    auto r = runtime_->block_on(t.connect(url, token));
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }

  Result<> disconnect(SocketTransport& t, std::chrono::milliseconds limit = 5s) {
    auto r = runtime_->block_on(t.disconnect(limit));
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }

  static std::string url_of(const FakeBackend& engine) { return engine.base_url() + "/socket.io/"; }

  std::unique_ptr<async::MultiThreadRuntime> runtime_;
};

TEST_F(SocketTransportTest, ConnectsWithTheBearerTokenPingsAndQueuesEmits) {
  FakeBackend engine(empty_routes(), std::nullopt, test::EngineOptions{});
  engine.engine_command({{"cmd", "auth"}, {"rule", "require"}, {"token", "Bearer tok-A"}});
  auto transport = start(200ms);
  EXPECT_EQ(transport->emit_queued("x", json::object()).error().message(), "Socket is not connected");

  auto session = connect(*transport, url_of(engine), "tok-A");
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_TRUE(*session->connected);
  EXPECT_TRUE(transport->is_connected());
  core::AgentState state;
  state.session_token = "tok-A";
  state.is_session_valid = true;
  EXPECT_TRUE(transport->is_current_session(state));
  state.session_token = "tok-B";
  EXPECT_FALSE(transport->is_current_session(state));

  // The fake prints its side of the handshake from another process: it may
  // reach us a moment after our side has connected.
  ASSERT_TRUE(wait_count(engine, "handshake", 1, 10s));
  auto hs = test::engine_events_of(engine.engine_events(), "handshake");
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0]["auth"], json({{"token", "Bearer tok-A"}}));

  // The same token again: the same connection.
  auto again = connect(*transport, url_of(engine), "tok-A");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->same_connection(*session));
  EXPECT_EQ(count_of(engine, "handshake"), 1u);

  // Presence pings every (injected) interval, {} as payload.
  ASSERT_TRUE(wait_count(engine, "emit", 3, 10s, is_ping));
  for (const auto& e : test::engine_events_of(engine.engine_events(), "emit", is_ping))
    EXPECT_EQ(e["args"], json::array({json::object()}));

  ASSERT_TRUE(transport->emit_queued("clientEventNeedCheckForStreams", json{{"avChannelId", "ch-1"}}));
  ASSERT_TRUE(
      wait_count(engine, "emit", 1, 10s, [](const json& e) { return e["event"] == "clientEventNeedCheckForStreams"; }));

  // "open" reached the event channel.
  auto events = transport->take_events();
  ASSERT_TRUE(events);
  EXPECT_FALSE(transport->take_events());
  auto first = events->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "open");

  // Disconnected: the Engine sees the client leave and no ping comes after.
  ASSERT_TRUE(disconnect(*transport));
  EXPECT_TRUE(session->is_cancelled());
  EXPECT_FALSE(transport->is_connected());
  ASSERT_TRUE(wait_count(engine, "disconnect", 1, 10s));
  auto pings = count_of(engine, "emit", is_ping);
  EXPECT_FALSE(wait_count(engine, "emit", pings + 1, 1s, is_ping));
  EXPECT_EQ(transport->emit_queued("x", json::object()).error().message(), "Socket is not connected");
}

TEST_F(SocketTransportTest, RefusedCredentialsAreTellableFromOtherRefusals) {
  struct Case {
    const char* name;
    json rule;
    std::string error;
    bool rejected;
  };
  const Case cases[] = {
      {"Unauthorized", json{{"cmd", "auth"}, {"rule", "reject"}, {"message", "Unauthorized"}},
       "Socket authentication rejected; sign in again", true},
      {"403 standing alone", json{{"cmd", "auth"}, {"rule", "reject"}, {"message", "status 403"}},
       "Socket authentication rejected; sign in again", true},
      {"an id that holds 401",
       json{{"cmd", "auth"}, {"rule", "reject"}, {"message", "Refused"}, {"data", {{"id", 40123}}}},
       "Socket connection failed; check the network and sign-in status", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend engine(empty_routes(), std::nullopt, test::EngineOptions{});
    engine.engine_command(c.rule);
    auto transport = start();
    auto r = runtime_->block_on(transport->connect(url_of(engine), "tok-A"));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), c.error);
    EXPECT_FALSE(transport->is_connected());
  }
}

TEST_F(SocketTransportTest, ConnectCutByItsLimitLeavesTheWorkerFreeForTheNext) {
  FakeBackend engine(empty_routes(), std::nullopt, test::EngineOptions{});
  engine.engine_command({{"cmd", "auth"}, {"rule", "hold"}});
  auto transport = start();
  auto limited = [](SocketTransport& t, std::string url) -> boost::asio::awaitable<bool> {
    auto op = t.connect(std::move(url), "tok-A");
    auto r = co_await async::with_timeout(300ms, std::move(op));
    co_return !r.has_value();
  };
  auto timed_out = runtime_->block_on(limited(*transport, url_of(engine)));
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(*timed_out);

  // The guard cancelled the attempt; the worker returns from it and takes
  // the next connect.
  engine.engine_command({{"cmd", "auth"}, {"rule", "accept"}});
  auto started = std::chrono::steady_clock::now();
  auto session = connect(*transport, url_of(engine), "tok-A");
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(SocketTransportTest, ShutdownStopsTheWorkerAndRefusesLaterConnects) {
  FakeBackend engine(empty_routes(), std::nullopt, test::EngineOptions{});
  auto transport = start();
  auto session = connect(*transport, url_of(engine), "tok-A");
  ASSERT_TRUE(session);
  transport->shutdown();
  EXPECT_TRUE(session->is_cancelled());
  ASSERT_TRUE(wait_count(engine, "disconnect", 1, 10s));
  transport->join_worker();
  EXPECT_EQ(transport->exit_report().get().state, WorkerExit::State::stopped);
  auto r = runtime_->block_on(transport->connect(url_of(engine), "tok-A"));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "Socket worker has stopped; restart the agent");
}

TEST(SocketAuthFailure, MarkersAndStandaloneStatusCodes) {
  struct Case {
    SocketPayload payload;
    bool expected;
  };
  const Case cases[] = {
      {json::array({"Unauthorized"}), true},
      {json::array({{{"message", "Invalid or expired token"}}}), true},
      {json::array({{{"nested", {{"m", "Authentication failed: x"}}}}}), true},
      {json::array({"HTTP 401"}), true},
      {json::array({{{"status", 403}}}), true},
      {json::array({"401-refused"}), true},
      {json::array({{{"code", 40123}}}), false},  // an id or port is not a status
      {json::array({"port 14010"}), false},
      {json::array({"4013"}), false},
      {json::array({"unauthorized"}), false},  // markers are case-sensitive
      {json::array({"fine"}), false},
      {socketio::Bytes{'4', '0', '1'}, false},  // raw bytes are never a refusal
      {LegacyText{"401"}, false},
      {std::monostate{}, false},
  };
  for (const auto& c : cases) {
    std::string shown = std::holds_alternative<json>(c.payload) ? std::get<json>(c.payload).dump() : "(other kind)";
    EXPECT_EQ(is_auth_failure(c.payload), c.expected) << shown;
  }
}

}  // namespace
}  // namespace tl::daemon
