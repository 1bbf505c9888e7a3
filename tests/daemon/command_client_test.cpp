// The command-line side of the command socket against a scripted daemon: a
// real listening socket whose peer answers with the bytes each case gives.

#include "daemon/command_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "daemon/command_record.hpp"
#include "support/ipc_peer.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tl::daemon::AgentNotice;
using tl::daemon::CommandClientLimits;
using tl::daemon::notify_running_agent;
using tl::test::answer;
using tl::test::await_close;
using tl::test::frame;
using tl::test::ScriptedAgent;

const CommandClientLimits kShort{400ms, 200ms};

struct Case {
  const char* what;
  std::function<void(int)> act;
  std::optional<std::string> error;  // none: success
  CommandClientLimits limits = {};
};

TEST(CommandClient, MapsEveryAnswerToTheUsersAdvice) {
  const std::string worker =
      "Microphone preference saved, but the audio worker is unavailable; restart the agent and check status";
  const std::string save =
      "Agent could not save the microphone preference; check config permissions and free disk space, then retry";
  const std::string rejected =
      "Agent rejected or timed out applying the device update; check status and logs before retrying";
  const std::string no_ack = "No acknowledgment from agent; restart it after upgrading, then retry";
  const Case cases[] = {
      {"accepted", answer(frame(R"({"accepted":true,"error":null})")), std::nullopt},
      {"accepted, array form", answer(frame("[true,null]")), std::nullopt},
      {"accepted, extra key", answer(frame(R"({"accepted":true,"error":null,"x":1})")), std::nullopt},
      {"worker gone", answer(frame(R"({"accepted":false,"error":"audio_worker_unavailable"})")), worker},
      {"save failed", answer(frame(R"({"accepted":false,"error":"device_save_failed"})")), save},
      {"save failed, array form", answer(frame(R"([false,"device_save_failed"])")), save},
      {"timed out",
       answer(frame(R"({"accepted":false,"error":"Device update timed out; inspect status before retrying"})")),
       rejected},
      {"unsupported",
       answer(frame(R"({"accepted":false,"error":"Unsupported agent command; restart the updated agent"})")), rejected},
      {"refused without reason", answer(frame(R"({"accepted":false,"error":null})")), rejected},
      {"refused, error missing", answer(frame(R"({"accepted":false})")), rejected},
      {"not JSON", answer(frame("garbage")), no_ack},
      {"wrong type", answer(frame(R"({"accepted":"yes","error":null})")), no_ack},
      {"bare string", answer(frame(R"("accepted")")), no_ack},
      {"closed unanswered", [](int) {}, "Incomplete IPC response header"},
      {"half a header", answer(std::string("\0\0", 2)), "Incomplete IPC response header"},
      {"short body", answer(frame(R"({"accepted":true,"error":null})").substr(0, 10)), "Incomplete IPC response body"},
      {"announces 0", answer(std::string(4, '\0')), "Invalid IPC frame length"},
      {"announces 65,537", answer(std::string("\0\x01\0\x01", 4)), "Invalid IPC frame length"},
      {"silent, read limit first", await_close, "IPC response timed out; restart the agent and retry", kShort},
      {"silent, overall limit first", await_close, "Agent command timed out; inspect status before retrying",
       CommandClientLimits{200ms, 400ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tl::test::TempDir dir("cc");
    const fs::path socket = dir.path() / "c.sock";
    ScriptedAgent agent(socket, c.act);
    auto r = tl::test::run_async(notify_running_agent("USB Mic", socket, c.limits));
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(*r, AgentNotice::accepted);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    }
    EXPECT_EQ(agent.request(), R"({"SetAudioDevice":"USB Mic"})");
  }
}

TEST(CommandClient, TheSystemDefaultTravelsAsNull) {
  tl::test::TempDir dir("cc");
  const fs::path socket = dir.path() / "c.sock";
  ScriptedAgent agent(socket, answer(frame(R"({"accepted":true,"error":null})")));
  auto r = tl::test::run_async(notify_running_agent(std::nullopt, socket));
  EXPECT_TRUE(r);
  EXPECT_EQ(agent.request(), R"({"SetAudioDevice":null})");
}

// No socket, or one nobody listens on (left by an agent that was killed, or
// a plain file in its place): no agent runs, so there is nothing to notify.
// A socket that cannot be reached for another reason is still a failure.
TEST(CommandClient, NoAgentRunningIsNoFailure) {
  tl::test::TempDir dir("cc");
  ASSERT_TRUE(std::ofstream(dir.path() / "plain").good());
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir.path() / "left.sock").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  for (const fs::path& socket : {dir.path() / "missing.sock", dir.path() / "left.sock", dir.path() / "plain"}) {
    auto r = tl::test::run_async(notify_running_agent("USB Mic", socket));
    ASSERT_TRUE(r) << socket << ": " << r.error().full();
    EXPECT_EQ(*r, AgentNotice::no_agent_running) << socket;
  }
  auto r = tl::test::run_async(notify_running_agent("USB Mic", dir.path() / std::string(120, 'x')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Agent command socket is unavailable; run tessaraloom-agent run or start the installed service");
  EXPECT_TRUE(r.error().is(tl::FailureKind::unavailable));
}

TEST(CommandRecords, OnlyAnObjectWithTheOneCommandIsARequest) {
  struct RequestCase {
    const char* payload;
    std::optional<tl::daemon::SetAudioDeviceRequest> request;
  };
  const std::string longest = "{\"SetAudioDevice\":\"" + std::string(1024, 'm') + "\"}";
  const std::string too_long = "{\"SetAudioDevice\":\"" + std::string(1025, 'm') + "\"}";
  const RequestCase cases[] = {
      {R"({"SetAudioDevice":"USB Mic"})", tl::daemon::SetAudioDeviceRequest{"USB Mic"}},
      // Any string is a well-formed request; the server answers for names no
      // device can have (daemon_servers_test).
      {longest.c_str(), tl::daemon::SetAudioDeviceRequest{std::string(1024, 'm')}},
      {too_long.c_str(), tl::daemon::SetAudioDeviceRequest{std::string(1025, 'm')}},
      {R"({"SetAudioDevice":"USB\u0000Mic"})", tl::daemon::SetAudioDeviceRequest{std::string("USB\0Mic", 7)}},
      {R"({"SetAudioDevice":null})", tl::daemon::SetAudioDeviceRequest{}},
      {R"( {"SetAudioDevice" : "Built-in"} )", tl::daemon::SetAudioDeviceRequest{"Built-in"}},
      {R"("SetAudioDevice")", std::nullopt},
      {R"({"SetAudioDevice":"a","x":1})", std::nullopt},
      {R"({"SetMicrophone":"a"})", std::nullopt},
      {R"({"SetAudioDevice":5})", std::nullopt},
      {R"({"SetAudioDevice":["a"]})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
      {"null", std::nullopt},
      {"not json", std::nullopt},
      {R"({"SetAudioDevice":"a"} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = tl::daemon::parse_command_request(c.payload);
    if (c.request) {
      ASSERT_TRUE(r) << c.payload << ": " << r.error().message();
      EXPECT_EQ(*r, *c.request);
    } else {
      EXPECT_FALSE(r) << c.payload;
    }
  }
  EXPECT_EQ(tl::daemon::encode_command_response({true, std::nullopt}), R"({"accepted":true,"error":null})");
  EXPECT_EQ(tl::daemon::encode_command_response({false, "device_save_failed"}),
            R"({"accepted":false,"error":"device_save_failed"})");
}

}  // namespace
