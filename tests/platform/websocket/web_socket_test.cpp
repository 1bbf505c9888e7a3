// The WebSocket transport against a real WebSocket peer (tests/peers/ws_echo.js)
// on 127.0.0.1: frames of both types, request headers, refusals, the dial
// deadline on the manual clock, the read limit and the one-reader rule.

#include "platform/websocket/web_socket.hpp"

#include "platform/async/clock.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/test_support.hpp"
#include "support/child_process.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tl::ws {
namespace {

using namespace std::chrono_literals;
using async::testing::MultiThreaded;

// The peer as a child process, killed by PID at the end.
class EchoPeer {
 public:
  EchoPeer() {
    tl::test::require_node_packages();
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string node = TL_NODE, script = std::string(TL_SOURCE_DIR) + "/tests/peers/ws_echo.js";
    char* argv[] = {node.data(), script.data(), nullptr};
    int rc = posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      stop();
      throw std::runtime_error("cannot start the WebSocket peer");
    }
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    auto listening = nlohmann::json::parse(line, nullptr, false);
    if (listening.is_discarded() || !listening.contains("port")) {
      stop();
      throw std::runtime_error("WebSocket peer did not start: " + line);
    }
    port_ = std::to_string(listening["port"].get<int>());
  }
  ~EchoPeer() { stop(); }
  Endpoint endpoint() const { return {"127.0.0.1", port_, false}; }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string port_;
};

using Dialled = std::expected<std::unique_ptr<WebSocket>, DialError>;

// Coroutine arguments are named values, never temporaries (GCC 12; see
// docs/coroutine-temporaries.md).
asio::awaitable<Dialled> dial_path(Endpoint ep, std::string path, DialOptions o) {
  o.target = std::move(path);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto dialling = WebSocket::dial(ex, std::move(ep), std::move(o));
  co_return co_await std::move(dialling);
}

class WebSocketTest : public MultiThreaded {
 protected:
  EchoPeer peer;
};

TEST_F(WebSocketTest, EchoesTextAndBinaryMessagesWithTheirType) {
  run([](Endpoint ep) -> asio::awaitable<void> {
    const std::string path = "/echo";
    const DialOptions o;
    auto dialling = dial_path(ep, path, o);
    auto ws = co_await std::move(dialling);
    EXPECT_TRUE(ws.has_value()) << ws.error().text;
    if (!ws) co_return;
    const std::string binary("\x00\x01\xff", 3);
    EXPECT_FALSE(co_await (*ws)->write("hello", false));
    EXPECT_FALSE(co_await (*ws)->write(binary, true));
    auto text = co_await (*ws)->read();
    auto bin = co_await (*ws)->read();
    EXPECT_TRUE(text && text->data == "hello" && !text->binary);
    EXPECT_TRUE(bin && bin->data == binary && bin->binary);
    co_await (*ws)->close();
  }(peer.endpoint()));
}

TEST_F(WebSocketTest, SendsTheCallersHeaders) {
  auto headers = run([](Endpoint ep) -> asio::awaitable<std::string> {
    DialOptions o;
    o.headers = {{"Authorization", "Bearer tok-123"}, {"X-Agent-Test", "yes"}};
    const std::string path = "/headers?x=1";
    auto dialling = dial_path(ep, path, o);
    auto ws = co_await std::move(dialling);
    if (!ws) co_return "dial failed: " + ws.error().text;
    auto m = co_await (*ws)->read();
    co_await (*ws)->close();
    co_return m ? m->data : "read failed";
  }(peer.endpoint()));
  auto j = nlohmann::json::parse(headers, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << headers;
  EXPECT_EQ(j.value("authorization", ""), "Bearer tok-123");
  EXPECT_EQ(j.value("x-agent-test", ""), "yes");
  EXPECT_EQ(j.value("user-agent", ""), "tessaraloom-agent");
  EXPECT_EQ(j.value("host", ""), "127.0.0.1:" + peer.endpoint().port);
}

TEST_F(WebSocketTest, DialFailuresHaveAKindAndTheServersRefusal) {
  // A port nobody listens on: bind one, then let it go.
  std::string closed_port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = std::to_string(a.local_endpoint().port());
  }
  struct Case {
    const char* name;
    Endpoint ep;
    std::string path;
    DialError::Kind kind;
    std::uint16_t status;
    std::string text_start;
  } cases[] = {
      {"refused upgrade", peer.endpoint(), "/refuse", DialError::Kind::refused, 401, "upgrade refused"},
      {"nobody listening", {"127.0.0.1", closed_port, false}, "/", DialError::Kind::connect, 0, "connect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(dial_path(c.ep, c.path, DialOptions{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().text.rfind(c.text_start, 0), 0u) << r.error().text;
    if (c.kind == DialError::Kind::refused) {
      EXPECT_EQ(r.error().body, "bad token");
    }
  }
}

TEST_F(WebSocketTest, DialDeadlineRunsOnTheRuntimesClock) {
  auto clock = std::make_shared<async::ManualClock>();
  async::set_time_source(rt->executor(), clock);
  auto r = run([](Endpoint ep, std::shared_ptr<async::ManualClock> clock) -> asio::awaitable<Dialled> {
    DialOptions o;
    o.timeout = 20s;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const std::string path = "/mute";
    auto dialling = async::spawn(ex, dial_path(ep, path, o));
    // The server holds the upgrade; twenty seconds pass in an instant.
    async::SteadyTime real;
    while (clock->sleepers() == 0) co_await real.sleep_until(async::Clock::now() + 1ms);
    clock->advance(20s);
    auto joined = co_await dialling.join();
    co_return std::move(joined.value());
  }(peer.endpoint(), clock));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DialError::Kind::timed_out);
  EXPECT_EQ(r.error().text, "no connection within 20000 ms");
}

TEST_F(WebSocketTest, ReadErrorsEndTheStreamForGood) {
  struct Case {
    const char* path;
    bool closed_by_peer;
  } cases[] = {{"/big", false}, {"/bye", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    run([](Endpoint ep, Case c) -> asio::awaitable<void> {
      DialOptions o;
      o.read_limit = 1024;  // /big sends 64 KiB
      const std::string path = c.path;
      auto dialling = dial_path(ep, path, o);
      auto ws = co_await std::move(dialling);
      EXPECT_TRUE(ws.has_value());
      if (!ws) co_return;
      auto first = co_await (*ws)->read();
      EXPECT_FALSE(first.has_value());
      if (first) co_return;
      EXPECT_EQ(first.error().closed_by_peer, c.closed_by_peer) << first.error().code.message();
      // A Beast stream is unusable after a failed read: later reads say so at once.
      auto again = co_await (*ws)->read();
      EXPECT_FALSE(again.has_value());
      if (!again) {
        EXPECT_EQ(again.error().code, first.error().code);
      }
      (*ws)->abort();
    }(peer.endpoint(), c));
  }
}

}  // namespace
}  // namespace tl::ws
