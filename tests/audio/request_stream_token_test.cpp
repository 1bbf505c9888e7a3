#include "audio/request_stream_token.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "audio/stream_scope.hpp"
#include "core/state/live_agent_state.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"

namespace tl::audio {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::FakeBackend;
using test::run_async;

json token_route(json responses) {
  return json{
      {"routes", json::array({{{"method", "POST"}, {"path", "/agent/session-token"}, {"responses", responses}}})}};
}

const json kToken = {{"accessToken", "lk-token"}, {"livekitUrl", "wss://lk.example"}};

asio::awaitable<void> set_live(core::LiveAgentState& live, core::AgentState s) {
  auto guard = co_await live.lock.write();
  core::AgentState::advance_revision(live.value, s);
  live.value = std::move(s);
}

asio::awaitable<void> bump_revision(core::LiveAgentState& live) {
  auto guard = co_await live.lock.write();
  live.value.revision += 1;
}

asio::awaitable<void> bump_revision_once_requested(const FakeBackend& server, core::LiveAgentState& live) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (server.requests().empty()) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_await bump_revision(live);
}

class StreamToken : public ::testing::Test {
 protected:
  void SetUp() override {
    core::AgentState s;
    s.session_token = "session-1";
    s.is_session_valid = true;
    s.av_channel_id = "c1";
    run_async([](core::LiveAgentState& live, core::AgentState s) -> asio::awaitable<int> {
      co_await set_live(live, std::move(s));
      co_return 0;
    }(live_, s));
    key_ = *StreamKey::from_state(run_async(live_.snapshot()));
  }
  void serve(json responses) {
    server_.emplace(token_route(std::move(responses)));
    setenv("TESSARALOOM_TEST_API_URL", server_->base_url().c_str(), 1);
    backend_.emplace(core::BackendClient::create());
  }
  StreamLease lease() { return StreamLease(key_, cancellation_); }
  std::optional<LiveKitCommand> next_command() {
    auto c = queue_.second.try_recv();
    if (!c) return std::nullopt;
    return std::move(*c);
  }

  core::LiveAgentState live_;
  StreamKey key_;
  async::CancelToken cancellation_;
  std::pair<LiveKitCommandQueue::Sender, LiveKitCommandQueue::Receiver> queue_ = LiveKitCommandQueue::create();
  std::optional<std::string> device_ = "USB Mic";
  std::optional<FakeBackend> server_;
  std::optional<core::BackendClient> backend_;
};

TEST_F(StreamToken, HandsTheStartToTheManagerWithTheLease) {
  serve(json::array({{{"json", kToken}}}));
  auto r = run_async(request_stream_token(*backend_, live_, lease(), device_, queue_.first));
  ASSERT_TRUE(r) << r.error().full();
  auto command = next_command();
  ASSERT_TRUE(command);
  auto* start = std::get_if<LiveKitCommand::StartStream>(&command->value);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->url, "wss://lk.example");
  EXPECT_EQ(start->token, "lk-token");
  EXPECT_EQ(start->lease.key(), key_);
  EXPECT_EQ(start->device, "USB Mic");

  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"avChannelId":"c1"})");
  EXPECT_EQ(seen[0].header_values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen[0].header("X-API-TOKEN"), "session-1");
}

TEST_F(StreamToken, StaleLeaseSendsNothing) {
  serve(json::array({{{"json", kToken}}}));
  run_async([](core::LiveAgentState& live) -> asio::awaitable<int> {
    co_await bump_revision(live);
    co_return 0;
  }(live_));
  ASSERT_TRUE(run_async(request_stream_token(*backend_, live_, lease(), device_, queue_.first)));
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(next_command());
}

TEST_F(StreamToken, CancelledLeaseAbandonsTheOutstandingRequest) {
  serve(json::array({{{"hang", true}}}));
  asio::io_context io;
  std::optional<Result<>> result;
  asio::co_spawn(io, request_stream_token(*backend_, live_, lease(), device_, queue_.first),
                 [&](std::exception_ptr, Result<> r) { result = r; });
  asio::steady_timer later(io, std::chrono::milliseconds(150));
  later.async_wait([&](auto) { cancellation_.cancel(); });
  io.run();
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE(next_command());
}

TEST_F(StreamToken, TokenArrivingAfterARevisionChangeIsDropped) {
  serve(json::array({{{"json", kToken}, {"delayMs", 400}}}));
  asio::io_context io;
  std::optional<Result<>> result;
  asio::co_spawn(io, request_stream_token(*backend_, live_, lease(), device_, queue_.first),
                 [&](std::exception_ptr, Result<> r) { result = r; });
  // The revision moves once the request is out, while the answer is awaited.
  asio::co_spawn(io, bump_revision_once_requested(*server_, live_), asio::detached);
  io.run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_FALSE(next_command());
}

TEST_F(StreamToken, FailuresAreWorded) {
  serve(json::array(
      {{{"status", 401}, {"json", {{"message", "no"}}}}, {{"json", {{"accessToken", "x"}}}}, {{"json", kToken}}}));
  auto rejected = run_async(request_stream_token(*backend_, live_, lease(), device_, queue_.first));
  EXPECT_EQ(rejected.error().message(), "Server rejected request (HTTP 401)");
  EXPECT_EQ(rejected.error().kind(), FailureKind::auth_rejected);
  EXPECT_EQ(rejected.error().http_status(), 401);
  EXPECT_EQ(run_async(request_stream_token(*backend_, live_, lease(), device_, queue_.first)).error().message(),
            "Failed to parse session response");
  queue_.second.close();
  EXPECT_EQ(run_async(request_stream_token(*backend_, live_, lease(), device_, queue_.first)).error().message(),
            "Audio controller unavailable");
}

TEST_F(StreamToken, GivesUpAfterTenSeconds) {
  serve(json::array({{{"hang", true}}}));
  auto r = run_async(request_stream_token(*backend_, live_, lease(), device_, queue_.first));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Stream token request timed out");
  EXPECT_EQ(r.error().kind(), FailureKind::timed_out);
}

TEST(StreamScopeMatch, NeedsSignedInStateWithTheLeaseKey) {
  core::AgentState s;
  s.session_token = "t";
  s.is_session_valid = true;
  s.av_channel_id = "c";
  s.revision = 3;
  async::CancelToken cancellation;
  StreamLease lease(StreamKey{"t", "c", 3}, cancellation);
  EXPECT_TRUE(StreamScope::matches_state(lease, s));
  auto other = s;
  other.av_channel_id = "";
  EXPECT_FALSE(StreamKey::from_state(other));
  EXPECT_FALSE(StreamScope::matches_state(lease, other));
  other = s;
  other.is_session_valid = false;
  EXPECT_FALSE(StreamScope::matches_state(lease, other));
  cancellation.cancel();
  EXPECT_FALSE(StreamScope::matches_state(lease, s));
}

}  // namespace
}  // namespace tl::audio
