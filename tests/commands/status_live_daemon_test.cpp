// `status` and the status socket against a real running agent signed in and
// connected to the fake Engine.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "commands/running_agent.hpp"

namespace tl::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using StatusOfARunningAgent = RunningAgentTest;

// Until the status socket says the Engine link is up.
std::string await_connected_frame(const std::filesystem::path& socket) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::string frame;
  while (std::chrono::steady_clock::now() < until) {
    frame = read_status_frame(socket);
    // Connected, and the connection's time recorded (a moment later).
    if (frame.find(R"("socket_io":{"connected":true,"last_connected_at_unix":1)") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return frame;
}

TEST_F(StatusOfARunningAgent, EngineConnectedFrameAndReport) {
  serve_engine();
  write_config(signed_in_agent_state());
  auto run = start_and_wait();

  const std::string frame = await_connected_frame(status_socket());
  const std::regex connected(
      R"re(\{"socket_io":\{"connected":true,"last_connected_at_unix":[1-9][0-9]{9},"auth_error":false\},)re"
      R"re("livekit":\{"connected":false,"streaming_audio":false,"audio_suspended":false,)re"
      R"re("last_connected_at_unix":null,"room_name":null,"participant_identity":null,"participant_name":null\}\})re");
  EXPECT_TRUE(std::regex_match(frame, connected)) << frame << "\n" << file_text(log_path());

  RunResult report = command({"status", "--json"});
  ASSERT_EQ(report.exit_code, 0) << report.err;
  const json r = json::parse(report.out);
  EXPECT_EQ(r["daemon"], "responding");
  EXPECT_EQ(r["server_connected"], true);
  EXPECT_EQ(r["server_rejected_credentials"], false);
  EXPECT_EQ(r["room_connected"], false);
  EXPECT_EQ(r["audio_streaming"], false);
  EXPECT_EQ(r["next_step"], "Connected to Engine. Audio starts when the selected channel requests a stream.");
  EXPECT_EQ(r["next_command"], json::array({"tessaraloom-agent", "logs"}));

  run->signal(SIGTERM);
  EXPECT_EQ(run->wait_exit(30s), std::optional<int>(0)) << run->err();
  EXPECT_EQ(run->out(), "Agent stopped.\n");
  RunResult after = command({"status", "--json"});
  EXPECT_EQ(json::parse(after.out)["daemon"], "unavailable");
}

}  // namespace
}  // namespace tl::test
