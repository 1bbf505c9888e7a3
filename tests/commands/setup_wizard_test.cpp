// The setup wizard through tessaraloom-agent-test with a private PulseAudio
// server for its microphones, the fake backend for the API and a scripted
// agent on the command socket; the password is typed on a pseudo-terminal.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "commands/agent_under_test.hpp"
#include "support/fake_backend.hpp"
#include "support/ipc_peer.hpp"
#include "support/pulse_fixture.hpp"
#include "support/run_process.hpp"

namespace tl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json agent_record(std::optional<std::string> device) {
  json a = {
      {"id", "agent-1"}, {"tenant", {{"id", "t1"}, {"name", "T"}}}, {"avChannel", {{"id", "ch-2"}, {"name", "Side"}}}};
  if (device) a["currentAudioDeviceName"] = *device;
  return {{"success", true}, {"agent", a}};
}

class SetupWizard : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(pulse_.dir()) / "home";
    backend_.emplace(
        json{{"routes",
              json::array(
                  {route("POST", "/sso/api/auth", json::array({{{"json", {{"access_token", "pw-token"}}}}})),
                   route("GET", "/agent", json::array({{{"json", agent_record(std::nullopt)["agent"]}}})),
                   route("GET", "/avs",
                         json::array({{{"json",
                                        {{"avs", json::array({{{"id", "ch-1"}, {"name", "Main"}},
                                                              {{"id", "ch-2"}, {"name", "Side"}}})}}}}})),
                   // The channel first, then the microphone.
                   route("PATCH", "/agent",
                         json::array({{{"json", agent_record(std::nullopt)}}, {{"json", agent_record("any")}}}))})}});
  }

  void save_session(std::uint64_t expire_at) {
    fs::create_directories(home_ / ".tessaraloom");
    json state = {{"session_token", "tok-1"},
                  {"session_expire_at", expire_at},
                  {"is_session_valid", true},
                  {"av_channel_id", nullptr}};
    json c = {{"server", json::object()},
              {"audio", json::object()},
              {"agent", json::object()},
              {"logging", json::object()},
              {"agent_state", state}};
    std::ofstream(home_ / ".tessaraloom" / "config.json") << c.dump();
    ::chmod((home_ / ".tessaraloom" / "config.json").c_str(), 0600);
  }

  RunResult wizard(std::string input, std::optional<std::string> tty = std::nullopt) {
    RunOptions o;
    o.args = {"config"};
    o.env = {{"HOME", home_.string()},
             {"XDG_RUNTIME_DIR", pulse_.dir() + "/run"},
             {"ALSA_CONFIG_PATH", pulse_.dir() + "/asound.conf"},
             {"PATH", "/usr/bin:/bin"},
             {"TESSARALOOM_LOG_STYLE", "never"},
             {"TESSARALOOM_TEST_API_URL", backend_->base_url()},
             {"TESSARALOOM_TEST_SITE_URL", backend_->base_url()}};
    o.stdin_text = std::move(input);
    o.tty_input = std::move(tty);
    o.timeout = std::chrono::seconds(30);
    return run_process(kAgentUnderTest, o);
  }

  fs::path command_socket() const { return home_ / ".tessaraloom" / "tessaraloom-agent-command.sock"; }

  // The device count the prompt offers, and the name listed as number `n`.
  static std::size_t device_count(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(Select audio device \(1-(\d+)\): )"))) return 0;
    return std::stoul(m[1]);
  }
  static std::string device_name(const std::string& out, int n) {
    const std::string heading = "Available Audio Input Devices:";
    const std::size_t at = out.find(heading);
    if (at == std::string::npos) return "";
    const std::string menu = out.substr(at + heading.size());
    std::smatch m;
    std::regex line("\n" + std::to_string(n) + R"(\. ([^\n]*?)( \(default\))?( \[selected\])?\n)");
    if (!std::regex_search(menu, m, line)) return "";
    return m[1];
  }
  // The microphone step's last words, then the summary, signed in on ch-2.
  static bool ends_in_summary(const std::string& out, const std::string& device) {
    const std::string tail =
        "): Microphone preference saved; device update requested.\n"
        "\nSetup choices saved. Check status to verify live connection and capture.\n\n"
        "Summary:\n- Authenticated: true\n- AV Channel: ch-2\n- Audio Device: " +
        device + "\n\nYou can re-run this setup anytime with: tessaraloom-agent config\n\n";
    return out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
  }
  // The audio library may talk on stderr first; our error is the last line.
  static std::string error_line(const std::string& err) {
    const std::size_t at = err.rfind("Error: ");
    return at == std::string::npos ? err : err.substr(at);
  }
  std::vector<RecordedRequest> patches() const {
    std::vector<RecordedRequest> out;
    for (auto& r : backend_->requests())
      if (r.method == "PATCH") out.push_back(r);
    return out;
  }

  PulseFixture pulse_;
  fs::path home_;
  std::optional<FakeBackend> backend_;
};

TEST_F(SetupWizard, SavedSessionSkipsSignInAndEndsInTheSummary) {
  save_session(0);
  for (const std::string typed : {"+2", " 2 "}) {
    fs::remove(command_socket());
    ScriptedAgent agent(command_socket(), answer(frame(R"({"accepted":true,"error":null})")));
    RunResult r = wizard("2\n" + typed + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    ASSERT_GE(device_count(r.out), 2u) << r.out;
    const std::string second = device_name(r.out, 2);
    EXPECT_EQ(r.out.rfind("Welcome to TessaraLoom Agent Setup Wizard!\n\n"
                          "Saved credentials found; the server will verify them during setup.\n\n"
                          "Step 2: Select AV Channel\n",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(r.out.find("Step 1: Authentication"), std::string::npos);
    EXPECT_NE(r.out.find("Channel confirmed by Engine and saved: Side\n"), std::string::npos) << r.out;
    const json request = {{"SetAudioDevice", second}};
    EXPECT_EQ(agent.request(), request.dump());
    EXPECT_TRUE(ends_in_summary(r.out, second)) << r.out;
  }
}

TEST_F(SetupWizard, MicrophoneZeroIsNotOffered) {
  save_session(0);
  RunResult r = wizard("1\n0\n");
  EXPECT_EQ(r.exit_code, 1);
  const std::size_t count = device_count(r.out);
  ASSERT_GE(count, 1u) << r.out;
  EXPECT_EQ(error_line(r.err), "Error: Setup incomplete: invalid microphone selection. Choose 1 through " +
                                   std::to_string(count) + " and retry\n");
  // The channel chosen before stays chosen.
  EXPECT_EQ(patches().size(), 1u);
}

TEST_F(SetupWizard, ExpiredSessionSignsInWithThePassword) {
  save_session(1000);
  ScriptedAgent agent(command_socket(), answer(frame(R"({"accepted":true,"error":null})")));
  RunResult r = wizard("2\nalice@example.com\n2\n1\n", "pw\n");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out.rfind("Welcome to TessaraLoom Agent Setup Wizard!\n\nStep 1: Authentication\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Summary:\n- Authenticated: true\n- AV Channel: ch-2\n"), std::string::npos) << r.out;
  auto sent = backend_->requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].url, "/sso/api/auth");
  for (const auto& p : patches()) EXPECT_EQ(p.header("X-API-TOKEN"), "pw-token");
}

// A first setup: nothing saved and no agent running yet. Nothing captures,
// so the saved microphone is the whole of its step and the wizard ends in
// its summary.
TEST_F(SetupWizard, OnAFreshHomeWithoutARunningAgentItEndsInTheSummary) {
  RunResult r = wizard("2\nalice@example.com\n2\n1\n", "pw\n");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out.rfind("Welcome to TessaraLoom Agent Setup Wizard!\n\nStep 1: Authentication\n", 0), 0u) << r.out;
  const std::string first = device_name(r.out, 1);
  ASSERT_FALSE(first.empty()) << r.out;
  EXPECT_TRUE(ends_in_summary(r.out, first)) << r.out;
  std::ifstream in(home_ / ".tessaraloom" / "config.json");
  json saved = json::parse(in);
  EXPECT_EQ(saved["custom"]["audio_device_pref"], first);
  EXPECT_EQ(saved["agent_state"]["session_token"], "pw-token");
}

}  // namespace
}  // namespace tl::test
