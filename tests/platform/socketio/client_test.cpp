// The Socket.IO client against the fake Engine (npm socket.io 4.8.4) over
// ws and wss on 127.0.0.1.

#include "platform/socketio/client.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "support/fake_backend.hpp"

namespace tl::socketio {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::EngineEvents;
using test::EngineOptions;
using test::FakeBackend;

const std::string kToken = "Bearer tok-A";

const tl::test::LogCapture* g_log = &tl::test::LogCapture::installed();

// Collects what the client's handler receives, as its owner would.
class Recorder {
 public:
  std::function<void(Event)> handler() {
    return [this](Event e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mu_);
    return count_locked(name);
  }
  bool wait(std::string_view name, std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_locked(name) >= n; });
  }
  std::vector<Event> named(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  std::size_t count_locked(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.name == name;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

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

ClientOptions options_for(const FakeBackend& engine, Recorder& rec) {
  ClientOptions o;
  o.url = engine.base_url() + "/socket.io/";
  o.auth = json{{"token", kToken}};
  o.events = {"open", "close", "connect_error", "eventDidStart", "agentDidUpdate"};
  o.on_event = rec.handler();
  o.connect_timeout = 3s;
  return o;
}

EngineOptions fast_pings() {
  EngineOptions e;
  e.ping_interval_ms = 300;
  e.ping_timeout_ms = 200;
  return e;
}

// Pings as often, but a pong or ping late by a loaded machine's stall does
// not end the link: for tests that count on it staying up.
EngineOptions steady_pings() {
  EngineOptions e = fast_pings();
  e.ping_timeout_ms = 10000;
  return e;
}

class SocketIoClientTest : public ::testing::TestWithParam<bool> {};

TEST_P(SocketIoClientTest, HandshakeEventsAndPingsOverTheLink) {
  const bool tls = GetParam();
  test::TempDir dir;
  std::optional<test::TlsFiles> cert;
  if (tls) cert = test::make_self_signed_cert(dir.path());
  FakeBackend engine(empty_routes(), cert, steady_pings());
  engine.engine_command({{"cmd", "auth"}, {"rule", "require"}, {"token", kToken}});
  Recorder rec;
  auto opts = options_for(engine, rec);
  if (cert) opts.ca_file = cert->cert.string();

  auto client = Client::connect(opts);
  ASSERT_TRUE(client) << client.error().full();
  EXPECT_EQ(rec.count("open"), 1u);

  // The token travels in the CONNECT auth object only. The fake reports its
  // side of the handshake from another process, possibly a moment later.
  ASSERT_TRUE(wait_count(engine, "handshake", 1, 10s));
  auto all = engine.engine_events();
  auto opened = test::engine_events_of(all, "engine");
  ASSERT_EQ(opened.size(), 1u);
  std::string url = opened[0]["url"];
  EXPECT_NE(url.find("EIO=4"), std::string::npos) << url;
  EXPECT_NE(url.find("transport=websocket"), std::string::npos) << url;
  EXPECT_EQ(url.find("tok-A"), std::string::npos) << url;
  EXPECT_EQ(opened[0]["headers"].dump().find("tok-A"), std::string::npos);
  auto hs = test::engine_events_of(all, "handshake");
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0]["auth"], json({{"token", kToken}}));
  EXPECT_EQ(hs[0]["query"].dump().find("tok-A"), std::string::npos);

  // Our emits arrive as one-argument events.
  ASSERT_TRUE((*client)->emit("clientAgentDidPing", json::object()));
  ASSERT_TRUE(wait_count(engine, "emit", 1, 10s));
  auto emits = test::engine_events_of(engine.engine_events(), "emit");
  EXPECT_EQ(emits[0]["event"], "clientAgentDidPing");
  EXPECT_EQ(emits[0]["args"], json::array({json::object()}));

  // Events: registered names with their argument list, an acked one left
  // unanswered, binary attachments as raw bytes; bad frames, other
  // namespaces and unregistered names dropped, the link kept.
  engine.engine_command({{"cmd", "emit"}, {"event", "eventDidStart"}, {"args", json::array({{{"id", "e1"}}, 2})}});
  engine.engine_command({{"cmd", "emit"}, {"event", "agentDidUpdate"}, {"args", json::array({"x"})}, {"ack", true}});
  engine.engine_command({{"cmd", "emit"}, {"event", "notRegistered"}, {"args", json::array({1})}});
  engine.engine_command(
      {{"cmd", "raw"},
       {"frames", json::array({"42not json", "4", "9", "", "42[\"open\"]", "42[\"close\"]",
                               "42/other,[\"eventDidStart\",{\"id\":\"other\"}]",
                               "42[\"eventDidStart\"," + std::string(300, '[') + std::string(300, ']') + "]"})}});
  engine.engine_command(
      {{"cmd", "emit"}, {"event", "eventDidStart"}, {"args", json::array({{{"meta", 1}}, {{"$binary", "AQIDBA=="}}})}});
  engine.engine_command({{"cmd", "emit"}, {"event", "eventDidStart"}, {"args", json::array({"last"})}});
  ASSERT_TRUE(rec.wait("eventDidStart", 3, 10s));
  auto starts = rec.named("eventDidStart");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(std::get<json>(starts[0].payload), json::array({{{"id", "e1"}}, 2}));
  EXPECT_EQ(std::get<Bytes>(starts[1].payload), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(std::get<json>(starts[2].payload), json::array({"last"}));
  auto updates = rec.named("agentDidUpdate");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(std::get<json>(updates[0].payload), json::array({"x"}));
  EXPECT_EQ(rec.count("notRegistered"), 0u);
  EXPECT_EQ(rec.count("open"), 1u);
  EXPECT_EQ(rec.count("close"), 0u);

  // Pongs answer every ping of the 300 ms interval.
  auto pongs_now = count_of(engine, "packet", [](const json& e) { return e["dir"] == "in" && e["type"] == "pong"; });
  ASSERT_TRUE(wait_count(engine, "packet", pongs_now + 4, 20s,
                         [](const json& e) { return e["dir"] == "in" && e["type"] == "pong"; }));
  EXPECT_EQ(rec.count("close"), 0u);
  EXPECT_EQ(count_of(engine, "disconnect"), 0u);
  EXPECT_EQ(count_of(engine, "handshake"), 1u);
  // No ack was answered.
  EXPECT_EQ(count_of(engine, "packet",
                     [](const json& e) {
                       return e["dir"] == "in" && e["type"] == "message" && e["data"].is_string() &&
                              std::string(e["data"]).starts_with("3");
                     }),
            0u);

  ASSERT_TRUE((*client)->disconnect());
  ASSERT_TRUE(wait_count(engine, "disconnect", 1, 10s));
  EXPECT_EQ(test::engine_events_of(engine.engine_events(), "disconnect")[0]["reason"], "client namespace disconnect");
  EXPECT_FALSE((*client)->emit("x", json::object()));

  for (const auto& line : g_log->lines()) EXPECT_EQ(line.find("tok-A"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, SocketIoClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(SocketIoClient, StoppedEngineIsDetectedAndRejoinedAfterItResumes) {
  FakeBackend engine(empty_routes(), std::nullopt, fast_pings());
  Recorder rec;
  auto client = Client::connect(options_for(engine, rec));
  ASSERT_TRUE(client) << client.error().full();

  engine.pause();
  // No ping within 300 + 200 ms: the link is dead.
  bool closed = rec.wait("close", 1, 10s);
  engine.resume();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(rec.wait("open", 2, 20s));
  // Every attempt carries the auth object again.
  for (const auto& hs : test::engine_events_of(engine.engine_events(), "handshake"))
    EXPECT_EQ(hs["auth"], json({{"token", kToken}}));
  EXPECT_TRUE((*client)->emit("clientAgentDidPing", json::object()));
}

TEST(SocketIoClient, AnEngineSilentAfterABinaryHeaderIsNoticedByThePingDeadline) {
  // Pings every 2 s, 1 s of grace; the handshake limit is far longer than the
  // test waits, so only the ping deadline can end the attachments' wait.
  EngineOptions slow;
  slow.ping_interval_ms = 2000;
  slow.ping_timeout_ms = 1000;
  FakeBackend engine(empty_routes(), std::nullopt, slow);
  Recorder rec;
  auto opts = options_for(engine, rec);
  opts.connect_timeout = 60s;
  auto client = Client::connect(opts);
  ASSERT_TRUE(client) << client.error().full();

  // An event, then a header announcing two attachments that never come; the
  // Engine freezes once the event (and so the header behind it) is through.
  const std::string header = R"(452-["eventDidStart",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}])";
  engine.engine_command({{"cmd", "raw"}, {"frames", json::array({R"(42["agentDidUpdate",1])", header})}});
  ASSERT_TRUE(rec.wait("agentDidUpdate", 1, 10s));
  engine.pause();
  // What the agent sends meanwhile (its reports) must not keep the wait alive.
  bool closed = false;
  for (int i = 0; i < 300 && !closed; ++i) {
    (void)(*client)->emit("clientAgentDidPing", json::object());
    closed = rec.wait("close", 1, 100ms);
  }
  engine.resume();
  EXPECT_TRUE(closed);
  EXPECT_EQ(rec.count("eventDidStart"), 0u);
}

TEST(SocketIoClient, EngineRestartedOnItsPortIsReconnectedWithinTheBackOff) {
  FakeBackend engine(empty_routes(), std::nullopt, fast_pings());
  Recorder rec;
  auto client = Client::connect(options_for(engine, rec));
  ASSERT_TRUE(client) << client.error().full();
  engine.restart();
  ASSERT_TRUE(rec.wait("close", 1, 10s));
  // The first pause is at most 1.5 s, the later ones at most 7.5 s; the
  // restarted Engine takes a moment to start listening.
  ASSERT_TRUE(rec.wait("open", 2, 20s));
  ASSERT_TRUE(wait_count(engine, "handshake", 1, 10s));
  EXPECT_EQ(test::engine_events_of(engine.engine_events(), "handshake").back()["auth"], json({{"token", kToken}}));
}

TEST(SocketIoClient, FirstRefusalFailsTheConnectWithTheServersWords) {
  FakeBackend engine(empty_routes());
  FakeBackend refusing(empty_routes(), std::nullopt, EngineOptions{});
  refusing.engine_command(
      {{"cmd", "auth"}, {"rule", "reject"}, {"message", "Unauthorized"}, {"data", {{"reason", "bad token"}}}});
  Recorder rec;
  auto opts = options_for(refusing, rec);
  auto client = Client::connect(opts);
  ASSERT_FALSE(client);
  std::string text = client.error().full();
  EXPECT_NE(text.find("Unauthorized"), std::string::npos) << text;
  EXPECT_NE(text.find("bad token"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::to_string(refusing.port())), std::string::npos) << text;
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-A"), std::string::npos) << text;
  EXPECT_EQ(rec.count("open"), 0u);

  // Nobody listening: a plain failure, no refusal.
  auto none = options_for(engine, rec);  // the backend without an Engine answers 404
  auto failed = Client::connect(none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full().find("Unauthorized"), std::string::npos);
}

TEST(SocketIoClient, RefusalOrServerDisconnectLaterEndsTheLinkWithoutReconnecting) {
  struct Case {
    const char* name;
    json command;  // what the Engine does to the connected client
    bool connect_error;
  };
  const Case cases[] = {
      {"refused on reconnect", json{{"cmd", "drop"}}, true},
      {"namespace disconnect", json{{"cmd", "disconnect"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend engine(empty_routes(), std::nullopt, steady_pings());
    Recorder rec;
    auto client = Client::connect(options_for(engine, rec));
    ASSERT_TRUE(client) << client.error().full();
    if (c.connect_error)
      engine.engine_command(
          {{"cmd", "auth"}, {"rule", "reject"}, {"message", "Invalid or expired token"}, {"data", {{"code", 40123}}}});
    engine.engine_command(c.command);
    ASSERT_TRUE(rec.wait("close", 1, 10s));
    auto handshakes = c.connect_error ? 2u : 1u;
    ASSERT_TRUE(wait_count(engine, "handshake", handshakes, 10s));
    if (c.connect_error) {
      ASSERT_TRUE(rec.wait("connect_error", 1, 10s));
      auto err = rec.named("connect_error")[0];
      auto list = std::get<json>(err.payload);
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0]["message"], "Invalid or expired token");
      EXPECT_EQ(list[0]["data"]["code"], 40123);
    }
    // Longer than the first reconnection pause (at most 1.5 s): no new attempt.
    EXPECT_FALSE(wait_count(engine, "handshake", handshakes + 1, 2500ms));
    EXPECT_EQ(rec.count("open"), 1u);
    EXPECT_FALSE((*client)->emit("x", json::object()));
  }
}

TEST(SocketIoClient, EmitsBeyondMaxPayloadFailAndOversizedMessagesCloseTheLink) {
  EngineOptions small = fast_pings();
  small.max_buffer = 1000;
  FakeBackend engine(empty_routes(), std::nullopt, small);
  Recorder rec;
  auto opts = options_for(engine, rec);
  opts.max_incoming = 10000;
  auto client = Client::connect(opts);
  ASSERT_TRUE(client) << client.error().full();

  auto big = (*client)->emit("x", json(std::string(1000, 'a')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "Could not send socket event");
  ASSERT_TRUE((*client)->emit("x", json(std::string(900, 'a'))));
  ASSERT_TRUE(wait_count(engine, "emit", 1, 10s));

  // An incoming message over our bound breaks the link, which comes back.
  engine.engine_command(
      {{"cmd", "emit"}, {"event", "eventDidStart"}, {"args", json::array({std::string(20000, 'b')})}});
  ASSERT_TRUE(rec.wait("close", 1, 10s));
  ASSERT_TRUE(rec.wait("open", 2, 20s));
  EXPECT_EQ(rec.count("eventDidStart"), 0u);
}

TEST(SocketIoClient, ConnectReturnsEarlyWhenCancelled) {
  FakeBackend engine(empty_routes(), std::nullopt, EngineOptions{});
  engine.engine_command({{"cmd", "auth"}, {"rule", "hold"}});
  Recorder rec;
  auto opts = options_for(engine, rec);
  opts.connect_timeout = 14s;
  async::CancelToken cancel = opts.cancel;
  auto started = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [opts] { return Client::connect(opts); });
  ASSERT_TRUE(wait_count(engine, "handshake", 1, 10s));
  cancel.cancel();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Connection request was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
}

}  // namespace
}  // namespace tl::socketio
