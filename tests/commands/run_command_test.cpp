// `run` as a user or a service manager starts it: the files it makes, the
// order of its log, the sockets it serves, a second agent, SIGTERM with
// standard output on a pipe and SIGINT on a terminal, and the starts it
// refuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <regex>

#include "commands/running_agent.hpp"
#include "support/plugin_microphones.hpp"

namespace tl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kNeverConnected =
    R"({"socket_io":{"connected":false,"last_connected_at_unix":null,"auth_error":false},)"
    R"("livekit":{"connected":false,"streaming_audio":false,"audio_suspended":false,)"
    R"("last_connected_at_unix":null,"room_name":null,"participant_identity":null,"participant_name":null}})";

// Whether another process could take the lock now.
bool lock_is_free(const fs::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::size_t position(const std::string& text, const std::string& line) {
  auto at = text.find(line);
  return at == std::string::npos ? std::string::npos : at;
}

using RunCommand = RunningAgentTest;

TEST_F(RunCommand, ServesStopsOnSigtermAndKeepsOnlyLockAndPid) {
  write_config(json::object());
  write_plugin_microphones(home());
  auto run = start_and_wait();
  const fs::path lock = agent_dir() / "tessaraloom-agent.lock";

  // Files, types and modes.
  EXPECT_EQ(mode_of(agent_dir()), 0700u);
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(status_socket())));
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(command_socket())));
  EXPECT_EQ(mode_of(status_socket()), 0600u);
  EXPECT_EQ(mode_of(command_socket()), 0600u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
  EXPECT_EQ(mode_of(lock), 0600u);
  EXPECT_EQ(mode_of(agent_dir() / "agent.pid"), 0600u);
  EXPECT_EQ(file_text(agent_dir() / "agent.pid"), std::to_string(run->pid()));

  // Signed out: both warnings before the start line; standard output is a
  // pipe, so the service line is logged instead of the foreground text.
  ASSERT_TRUE(wait_file_text(log_path(), "Logs managed by service manager.", 10s));
  const std::string log = file_text(log_path());
  const auto warn1 = position(log, "Agent is not authenticated. Limited functionality will be available.");
  const auto warn2 = position(log, "Run 'tessaraloom-agent login' to authenticate and enable full functionality.");
  const auto starting = position(log, "Starting TessaraLoom agent...");
  ASSERT_NE(warn1, std::string::npos) << log;
  EXPECT_LT(warn1, warn2);
  EXPECT_LT(warn2, starting);
  EXPECT_LT(starting, position(log, kStartedLine));

  EXPECT_EQ(read_status_frame(status_socket()), kNeverConnected);

  // A second agent loses the lock and touches no socket.
  RunResult second = command({"run"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "Error: Another agent is running or shutting down; stop it before starting a second agent\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(read_status_frame(status_socket()), kNeverConnected);

  // The microphone change reaches the running agent.
  RunResult set = command({"set-audio-device", "default"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out,
            "System default preference saved; device update requested. Check tessaraloom-agent status for live "
            "capture.\n");
  RunResult named = command({"set-audio-device", "denoise_mic"});
  EXPECT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(json::parse(file_text(config_path()))["custom"]["audio_device_pref"], "denoise_mic");

  run->signal(SIGTERM);
  auto code = run->wait_exit(30s);
  ASSERT_TRUE(code) << "did not stop";
  EXPECT_EQ(*code, 0) << run->err();
  EXPECT_EQ(run->out(), "Agent stopped.\n");
  EXPECT_FALSE(exists_at(status_socket()));
  EXPECT_FALSE(exists_at(command_socket()));
  EXPECT_TRUE(exists_at(lock));
  EXPECT_EQ(file_text(agent_dir() / "agent.pid"), std::to_string(run->pid()));
  EXPECT_TRUE(lock_is_free(lock));
  EXPECT_NE(file_text(log_path()).find("Agent stopped successfully"), std::string::npos);
}

// A name no input device has (a typo) is refused before the backend, the
// configuration or the running agent hear of it: a running agent would
// otherwise lose the room's audio on a device it cannot open. A listed name
// reaches all three.
TEST_F(RunCommand, SetAudioDeviceTakesOnlyAListedName) {
  write_plugin_microphones(home());
  serve_engine();
  write_config(signed_in_agent_state());
  auto run = start_and_wait();
  auto patches = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : backend_->requests())
      if (r.method == "PATCH") bodies.push_back(r.body);
    return bodies;
  };
  RunResult typo = command({"set-audio-device", "No Such Mic"});
  EXPECT_EQ(typo.exit_code, 1);
  EXPECT_EQ(typo.err,
            "Error: No audio input device is named \"No Such Mic\"; run tessaraloom-agent audio-devices and choose a "
            "name it lists\n");
  EXPECT_EQ(typo.out, "");
  EXPECT_TRUE(patches().empty());
  // The agent saves every device it is told of before anything else.
  EXPECT_FALSE(json::parse(file_text(config_path()))["custom"].contains("audio_device_pref"));

  RunResult listed = command({"set-audio-device", "denoise_mic"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(patches(), std::vector<std::string>{R"({"currentAudioDeviceName":"denoise_mic"})"});
  EXPECT_EQ(json::parse(file_text(config_path()))["custom"]["audio_device_pref"], "denoise_mic");

  run->signal(SIGTERM);
  EXPECT_EQ(run->wait_exit(30s), std::optional<int>(0)) << run->err();
}

TEST_F(RunCommand, SigintOnATerminalStopsTheForegroundAgent) {
  write_config(json::object());
  auto run = start_and_wait(/*stdout_on_pty=*/true);
  ASSERT_TRUE(run->wait_output("Agent running in foreground. Press Ctrl+C to stop.", 10s)) << run->out();
  run->signal(SIGINT);
  auto code = run->wait_exit(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << run->err();
  // A terminal turns "\n" into "\r\n".
  EXPECT_EQ(run->out(), "Agent running in foreground. Press Ctrl+C to stop.\r\nAgent stopped.\r\n");
  EXPECT_FALSE(exists_at(status_socket()));
}

TEST_F(RunCommand, AbandonedSocketsAreRecovered) {
  write_config(json::object());
  for (const fs::path& p : {status_socket(), command_socket()}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, p.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto run = start_and_wait();
  EXPECT_EQ(read_status_frame(status_socket()), kNeverConnected);
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait_exit(30s), std::optional<int>(0));
}

TEST_F(RunCommand, OfTwoStartedTogetherOneServesAndTheOtherTouchesNoSocket) {
  write_config(json::object());
  auto a = start_run();
  auto b = start_run();
  // The loser ends on its own; the winner serves until told to stop.
  std::optional<int> a_code, b_code;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!a_code && !b_code && std::chrono::steady_clock::now() < until) {
    a_code = a->wait_exit(50ms);
    if (!a_code) b_code = b->wait_exit(50ms);
  }
  ASSERT_TRUE(a_code || b_code) << "neither was refused";
  BackgroundProcess& loser = a_code ? *a : *b;
  BackgroundProcess& winner = a_code ? *b : *a;
  EXPECT_EQ(a_code ? *a_code : *b_code, 1);
  EXPECT_EQ(loser.err(), "Error: Another agent is running or shutting down; stop it before starting a second agent\n");
  ASSERT_TRUE(wait_file_text(log_path(), kStartedLine, 20s));
  EXPECT_EQ(read_status_frame(status_socket()), kNeverConnected);
  EXPECT_EQ(file_text(agent_dir() / "agent.pid"), std::to_string(winner.pid()));
  winner.signal(SIGTERM);
  EXPECT_EQ(winner.wait_exit(30s), std::optional<int>(0));
}

// A home so deep that the socket path outgrows a Unix socket address: the
// error names the path and the limit instead of blaming another agent.
TEST_F(RunCommand, AHomeTooDeepForItsSocketSaysSo) {
  const fs::path deep = home() / std::string(100, 'h');
  fs::create_directories(deep);
  write_agent_config(deep, json::object());
  RunResult r = run_in_home(deep);
  EXPECT_EQ(r.exit_code, 1);
  const fs::path socket = deep / ".tessaraloom" / "tessaraloom-agent-status.sock";
  EXPECT_NE(r.err.find("Error: Agent socket path is too long for a Unix socket: " + socket.string() + " has " +
                       std::to_string(socket.string().size()) + " bytes, at most 107 are possible"),
            std::string::npos)
      << r.err;
}

struct RefusedStart {
  const char* name;
  std::function<void(RunningAgentTest&)> arrange;
  std::string error;
  bool lock_file_made;
};

class RunRefusals : public RunningAgentTest, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(RunRefusals, FailWithTheirTextAndLeaveNoSocket) {
  write_config(json::object());
  GetParam().arrange(*this);
  RunResult r = command({"run"});
  EXPECT_EQ(r.exit_code, 1);
  // Log records are copied to standard error before it (the default
  // console logging); the error line is the last one.
  const std::string line = "Error: " + GetParam().error + "\n";
  ASSERT_GE(r.err.size(), line.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::is_socket(fs::symlink_status(status_socket())));
  EXPECT_FALSE(fs::is_socket(fs::symlink_status(command_socket())));
  const fs::path lock = agent_dir() / "tessaraloom-agent.lock";
  EXPECT_EQ(exists_at(lock), GetParam().lock_file_made);
  if (GetParam().lock_file_made) {
    EXPECT_TRUE(lock_is_free(lock));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, RunRefusals,
    ::testing::Values(RefusedStart{"pid_file_is_a_directory",
                                   [](RunningAgentTest& t) { fs::create_directory(t.agent_dir() / "agent.pid"); },
                                   "Failed to write PID file", true},
                      RefusedStart{
                          "agent_dir_group_writable", [](RunningAgentTest& t) { ::chmod(t.agent_dir().c_str(), 0775); },
                          "Agent directory must be owned by this user and not writable by other users", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tl::test
