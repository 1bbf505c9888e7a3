// The live probe of `status` against a real Unix socket: a stand-in agent
// that answers well, answers garbage or stays silent; the two-second
// deadline runs on the manual clock.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/status/status_probe.hpp"
#include "commands/status_listener.hpp"
#include "platform/async/clock.hpp"
#include "support/temp_dir.hpp"

namespace tl::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kGood =
    R"({"socket_io":{"connected":true,"last_connected_at_unix":null,"auth_error":false},)"
    R"("livekit":{"connected":true,"streaming_audio":true,"audio_suspended":false,"last_connected_at_unix":5,)"
    R"("room_name":"r","participant_identity":null,"participant_name":null}})";

// Advances the clock by the whole deadline once the probe waits on it.
asio::awaitable<void> expire_when_parked(std::shared_ptr<async::ManualClock> clock, const bool* done) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!*done && clock->sleepers() == 0) {
    tick.expires_after(5ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  if (!*done) clock->advance(kStatusProbeLimit);
}

StatusProbe probe(const std::filesystem::path& socket, bool expire) {
  asio::io_context io;
  auto clock = std::make_shared<async::ManualClock>();
  async::set_time_source(io.get_executor(), clock);
  std::optional<StatusProbe> out;
  bool done = false;
  asio::co_spawn(io, probe_status_socket(socket), [&](std::exception_ptr e, StatusProbe p) {
    if (!e) out = p;
    done = true;
  });
  if (expire) asio::co_spawn(io, expire_when_parked(clock, &done), [](std::exception_ptr) {});
  io.run_for(20s);
  if (!out) throw std::runtime_error("probe did not finish");
  return *out;
}

TEST(StatusProbe, AnswersBecomeDaemonStates) {
  struct Case {
    const char* what;
    std::optional<std::string> sent;  // absent: nobody listens
    bool expire;                      // the deadline passes once the probe waits
    DaemonState daemon;
    std::optional<LiveStatus> live;
  };
  const std::vector<Case> cases = {
      {"no socket", std::nullopt, false, DaemonState::unavailable, std::nullopt},
      {"good frame", test::frame(kGood), false, DaemonState::responding,
       LiveStatus{.server_connected = true, .room_connected = true, .audio_streaming = true}},
      {"array form", test::frame(R"([[false,7,true],[false,false,true,null,null,null,null]])"), false,
       DaemonState::responding, LiveStatus{.server_rejected_credentials = true}},
      {"not JSON", test::frame("hello"), false, DaemonState::invalid_response, std::nullopt},
      {"required key missing", test::frame(R"({"socket_io":{"connected":true},"livekit":{}})"), false,
       DaemonState::invalid_response, std::nullopt},
      {"zero length", std::string(4, '\0'), false, DaemonState::invalid_response, std::nullopt},
      {"cut short", test::frame(kGood).substr(0, 20), false, DaemonState::invalid_response, std::nullopt},
      {"silent", std::string(), true, DaemonState::unresponsive, std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    std::filesystem::path socket = dir.path() / "status.sock";
    std::optional<test::StatusListener> agent;
    if (c.sent) agent.emplace(socket, *c.sent, /*hang_up=*/!c.expire);
    StatusProbe seen = probe(socket, c.expire);
    EXPECT_EQ(seen.daemon, c.daemon) << c.what;
    EXPECT_EQ(seen.live, c.live) << c.what;
  }
}

TEST(StatusProbe, ReaderRules) {
  // Unknown keys are skipped, a missing optional reads as null, a repeated
  // key is refused.
  EXPECT_TRUE(read_agent_status_response(
      R"({"extra":1,"socket_io":{"connected":false,"auth_error":true},"livekit":{"connected":false,)"
      R"("streaming_audio":false,"audio_suspended":false}})"));
  EXPECT_FALSE(read_agent_status_response(
      R"({"socket_io":{"connected":false,"connected":true,"auth_error":true},"livekit":{"connected":false,)"
      R"("streaming_audio":false,"audio_suspended":false}})"));
  EXPECT_FALSE(read_agent_status_response(R"({"socket_io":{"connected":"yes","auth_error":true}})"));
}

}  // namespace
}  // namespace tl::commands
