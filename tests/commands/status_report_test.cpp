// The status report as pure data: credential states and agent answers lead
// to one next step; the text and JSON forms byte for byte; shell quoting.

#include <gtest/gtest.h>

#include "commands/status/status_report.hpp"

namespace tl::commands {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

core::AgentConfig with_session(std::string token, bool valid, std::uint32_t expire_at) {
  core::AgentConfig c;
  c.agent_state = core::AgentStateRaw{};
  c.agent_state->session_token = std::move(token);
  c.agent_state->is_session_valid = valid;
  c.agent_state->session_expire_at = expire_at;
  return c;
}

TEST(StatusReport, CredentialStatesFollowTheSavedSession) {
  struct Case {
    const char* what;
    core::AgentConfig config;
    CredentialState expected;
  };
  const std::vector<Case> cases = {
      {"no saved state", core::AgentConfig{}, CredentialState::missing},
      {"empty token", with_session("", true, 0), CredentialState::missing},
      {"invalidated beats expired", with_session("t", false, 1), CredentialState::invalidated},
      {"expired at the second", with_session("t", true, kNow), CredentialState::expired},
      {"expiry 0 never expires", with_session("t", true, 0), CredentialState::stored_unverified},
      {"expires later", with_session("t", true, kNow + 1), CredentialState::stored_unverified},
  };
  for (const auto& c : cases) EXPECT_EQ(credential_state(c.config, kNow), c.expected) << c.what;
}

TEST(StatusReport, NextStepFromCredentialsAndDaemon) {
  const LiveStatus idle{};
  const LiveStatus connected{.server_connected = true};
  const LiveStatus rejected{.server_connected = true, .server_rejected_credentials = true};
  const LiveStatus streaming{.server_connected = true, .room_connected = true, .audio_streaming = true};
  const std::string login = "Sign in to replace missing, expired or rejected saved credentials.";
  struct Case {
    const char* what;
    core::AgentConfig config;
    bool is_default;
    DaemonState daemon;
    std::optional<LiveStatus> live;
    std::string step;
    std::vector<std::string> command;
  };
  const core::AgentConfig good = with_session("t", true, 0);
  const std::vector<Case> cases = {
      {"missing, no agent",
       core::AgentConfig{},
       true,
       DaemonState::unavailable,
       {},
       login,
       {"tessaraloom-agent", "login"}},
      {"expired, agent up",
       with_session("t", true, 5),
       true,
       DaemonState::responding,
       streaming,
       login,
       {"tessaraloom-agent", "login"}},
      {"rejected by the Engine", good, true, DaemonState::responding, rejected, login, {"tessaraloom-agent", "login"}},
      {"custom profile, missing",
       core::AgentConfig{},
       false,
       DaemonState::not_checked_custom_profile,
       {},
       login,
       {"tessaraloom-agent", "--config", "/p/c.json", "login"}},
      {"custom profile, good",
       good,
       false,
       DaemonState::not_checked_custom_profile,
       {},
       "Live IPC is not isolated by profile. Use the default configuration for running the agent.",
       {"tessaraloom-agent", "--config", "/p/c.json", "status"}},
      {"no agent",
       good,
       true,
       DaemonState::unavailable,
       {},
       "Start the agent in the foreground, or start its installed service.",
       {"tessaraloom-agent", "run"}},
      {"agent silent",
       good,
       true,
       DaemonState::unresponsive,
       {},
       "Inspect agent logs for connection errors. Restart an unresponsive or outdated agent.",
       {"tessaraloom-agent", "logs"}},
      {"agent garbled",
       good,
       true,
       DaemonState::invalid_response,
       {},
       "Inspect agent logs for connection errors. Restart an unresponsive or outdated agent.",
       {"tessaraloom-agent", "logs"}},
      {"agent not linked",
       good,
       true,
       DaemonState::responding,
       idle,
       "Inspect agent logs for connection errors. Restart an unresponsive or outdated agent.",
       {"tessaraloom-agent", "logs"}},
      {"agent linked",
       good,
       true,
       DaemonState::responding,
       connected,
       "Connected to Engine. Audio starts when the selected channel requests a stream.",
       {"tessaraloom-agent", "logs"}},
      {"agent streaming",
       good,
       true,
       DaemonState::responding,
       streaming,
       "Audio capture is active; this does not confirm transcription or delivery to listeners.",
       {"tessaraloom-agent", "logs"}},
  };
  for (const auto& c : cases) {
    StatusFacts facts{.config_path = "/p/c.json",
                      .config_exists = true,
                      .is_default_profile = c.is_default,
                      .daemon = c.daemon,
                      .live = c.live,
                      .now_unix = kNow};
    StatusReport r = build_status_report(c.config, facts);
    EXPECT_EQ(r.next_step, c.step) << c.what;
    EXPECT_EQ(r.next_command, c.command) << c.what;
    EXPECT_EQ(r.daemon, c.daemon) << c.what;
    EXPECT_EQ(r.server_connected.has_value(), c.daemon == DaemonState::responding) << c.what;
  }
}

TEST(StatusReport, MicrophoneOnlyFromAStringPreference) {
  core::AgentConfig c;
  StatusFacts facts{.config_path = "/c.json", .now_unix = kNow};
  c.custom["audio_device_pref"] = 7;
  EXPECT_FALSE(build_status_report(c, facts).saved_audio_device);
  c.custom["audio_device_pref"] = "USB Mic";
  EXPECT_EQ(build_status_report(c, facts).saved_audio_device, "USB Mic");
}

TEST(StatusReport, TextAndJsonByteForByte) {
  core::AgentConfig c = with_session("secret-token", true, 1'800'000'000);
  c.agent_state->av_channel_id = "ch-1";
  c.custom["audio_device_pref"] = "USB Mic";
  StatusFacts facts{.config_path = "/home/u/.tessaraloom/config.json",
                    .config_exists = true,
                    .is_default_profile = true,
                    .daemon = DaemonState::responding,
                    .live = LiveStatus{.server_connected = true, .room_connected = false, .audio_streaming = false},
                    .now_unix = kNow};
  StatusReport r = build_status_report(c, facts);
  EXPECT_EQ(render_status_text(r),
            "TessaraLoom Agent 0.2.16\n"
            "Config: /home/u/.tessaraloom/config.json\n"
            "Saved credentials: present (not verified by this command)\n"
            "Daemon: responding\n"
            "Server connected (live): yes\n"
            "Audio streaming (live): no\n"
            "Saved channel: ch-1\n"
            "Saved microphone: USB Mic\n"
            "\n"
            "Connected to Engine. Audio starts when the selected channel requests a stream.\n"
            "Next: tessaraloom-agent logs\n");
  EXPECT_EQ(*write_status_json(r),
            "{\n"
            "  \"version\": \"0.2.16\",\n"
            "  \"config_path\": \"/home/u/.tessaraloom/config.json\",\n"
            "  \"config_exists\": true,\n"
            "  \"saved_credentials\": \"stored_unverified\",\n"
            "  \"expires_at_unix\": 1800000000,\n"
            "  \"daemon\": \"responding\",\n"
            "  \"server_connected\": true,\n"
            "  \"server_rejected_credentials\": false,\n"
            "  \"room_connected\": false,\n"
            "  \"audio_streaming\": false,\n"
            "  \"saved_channel\": \"ch-1\",\n"
            "  \"saved_audio_device\": \"USB Mic\",\n"
            "  \"next_step\": \"Connected to Engine. Audio starts when the selected channel requests a stream.\",\n"
            "  \"next_command\": [\n"
            "    \"tessaraloom-agent\",\n"
            "    \"logs\"\n"
            "  ]\n"
            "}\n");
}

TEST(StatusReport, NonUtf8PathFailsTheJsonWriter) {
  StatusFacts facts{.config_path = std::string("/tmp/\xff.json"), .now_unix = kNow};
  StatusReport r = build_status_report(core::AgentConfig{}, facts);
  EXPECT_FALSE(write_status_json(r));
}

TEST(StatusReport, ShellQuoting) {
  struct Case {
    std::vector<std::string> args;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {{"tessaraloom-agent", "--config", "/a/b_c.d-e/x.json", "status"},
       "tessaraloom-agent --config /a/b_c.d-e/x.json status"},
      {{"a", ""}, "a "},
      {{"/my dir/c.json"}, "'/my dir/c.json'"},
      {{"/it's/c.json"}, "'/it'\\''s/c.json'"},
      {{"$HOME"}, "'$HOME'"},
      {{"caf\xc3\xa9"}, "'caf\xc3\xa9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_command_line(c.args), c.quoted);
}

}  // namespace
}  // namespace tl::commands
