// The manager logs "LiveKit connect failed: " with the room error's text. The
// access token must never reach the log, the status or the hooks that way:
// the signalling layer keeps it out of its errors, proven here against real
// sockets for a refused handshake that echoes the token, a server that never
// answers and a closed port.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_controller.hpp"
#include "audio/audio_test_support.hpp"
#include "audio/scripted_room.hpp"
#include "platform/signal/signal_client.hpp"
#include "support/ports.hpp"

namespace asio = boost::asio;

namespace tl::audio {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.secret-access-token-7f3a9c.sig";

// The room seam over the real signalling connect, as the room client will
// reach it; the room's own layers are not needed to see the error texts.
class SignallingConnector : public RoomConnector {
 public:
  asio::awaitable<RoomResult<RoomConnection>> connect(std::string url_in, std::string token_in) override {
    std::string url(std::move(url_in));
    std::string token(std::move(token_in));
    signal::SignalOptions options;
    options.connect_timeout = 300ms;
    auto executor = co_await asio::this_coro::executor;
    auto joined = co_await signal::SignalClient::connect(executor, std::move(url), std::move(token), options);
    if (!joined) co_return std::unexpected(room::RoomError(engine::EngineError::signal(std::move(joined.error()))));
    co_return std::unexpected(room::RoomError(engine::EngineError::internal("unexpected join")));
  }
};

// A loopback server on a plain thread: answers each request with a 401 whose
// body echoes the bearer token, or accepts and never answers.
class RawPeer {
 public:
  enum class Mode { refuse_echoing_token, silent };

  explicit RawPeer(Mode mode) : mode_(mode) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    stop_ = true;
    thread_.join();
    for (int fd : accepted_) ::close(fd);
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      accepted_.push_back(fd);
      if (mode_ == Mode::silent) continue;
      std::string request = read_head(fd);
      std::string body = "invalid token: " + bearer(request);
      std::string reply =
          "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
    }
  }
  std::string read_head(int fd) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
  }
  static std::string bearer(const std::string& head) {
    auto at = head.find("Bearer ");
    if (at == std::string::npos) return {};
    auto end = head.find("\r\n", at);
    return head.substr(at + 7, end - at - 7);
  }

  Mode mode_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> accepted_;  // only touched by the serving thread until it is joined
  std::thread thread_;
};

bool mentions_token(const LiveKitStatus& s) {
  for (const auto& text : {s.room_name, s.participant_identity, s.participant_name}) {
    if (text && text->find(kToken) != std::string::npos) return true;
  }
  return false;
}

TEST(LiveKitConnectFailure, NeverCarriesTheAccessToken) {
  RawPeer refusing(RawPeer::Mode::refuse_echoing_token);
  RawPeer silent(RawPeer::Mode::silent);
  int closed_port = test::unused_loopback_port();
  struct Case {
    const char* name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"refused with the token echoed", "ws://127.0.0.1:" + std::to_string(refusing.port())},
      {"no answer", "ws://127.0.0.1:" + std::to_string(silent.port())},
      {"closed port, token in the URL", "ws://127.0.0.1:" + std::to_string(closed_port) + "/?access_token=" + kToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t mark = test::LogCapture::installed().mark();
    auto live = std::make_shared<tl::core::LiveAgentState>();
    set_live_state(*live, signed_in_state("redaction"));
    auto journal = std::make_shared<Journal>();
    auto hooks = std::make_shared<RecordingHooks>(journal);
    LiveKitManagerSetup setup;
    setup.live = live;
    setup.streams = std::make_shared<StreamScopeCell>();
    setup.rooms = std::make_shared<SignallingConnector>();
    setup.hooks = hooks;
    setup.make_audio_starter = [journal](std::shared_ptr<AudioLevel>) {
      return std::make_unique<ScriptedStarter>(std::make_shared<StarterScript>(), journal);
    };
    setup.limits.connect = 5s;
    auto started = AudioController::start(std::move(setup));
    ASSERT_TRUE(started);
    auto controller = *started;
    LiveKitCommand connect{LiveKitCommand::Connect{c.url, kToken, std::nullopt}};
    ASSERT_TRUE(controller->send(std::move(connect)));
    ASSERT_TRUE(controller->close_and_wait(20s));

    std::vector<std::string> lines = logged_since(mark);
    bool failed_line = false;
    for (const auto& line : lines) failed_line |= line.rfind("LiveKit connect failed: engine: ", 0) == 0;
    EXPECT_TRUE(failed_line) << ::testing::PrintToString(lines);
    EXPECT_TRUE(test::no_secret_logged({kToken}, mark));
    for (const auto& status : hooks->statuses()) EXPECT_FALSE(mentions_token(status));
    EXPECT_FALSE(mentions_token(controller->status()));
  }
}

}  // namespace
}  // namespace tl::audio
