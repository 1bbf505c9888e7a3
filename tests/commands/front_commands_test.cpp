// Drives tessaraloom-agent-test through status, config-raw, logs, logout and
// select-av-channel as a user would: a fresh home per test, answers on
// standard input, the fake backend for the API.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/agent_under_test.hpp"
#include "commands/status_listener.hpp"
#include "support/fake_backend.hpp"
#include "support/foreign_lock.hpp"
#include "support/run_process.hpp"

namespace tl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json signed_in_state(std::string token = "tok-1", std::uint64_t expire_at = 0) {
  return {{"session_token", token},
          {"session_expire_at", expire_at},
          {"session_authenticated_at", 1},
          {"is_session_valid", true},
          {"av_channel_id", "ch-1"},
          {"agent_details",
           {{"id", "agent-1"},
            {"tenant", {{"id", "t1"}, {"name", "T"}}},
            {"av_channel", {{"id", "ch-1"}, {"name", "Main"}}}}},
          {"avs", json::array({{{"id", "ch-1"}, {"name", "Main"}}})},
          {"force_mono", true},
          {"avs_last_fetched", 5}};
}

class FrontCommands : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }
  fs::path config_path() const { return home() / ".tessaraloom" / "config.json"; }

  void write_config(const json& agent_state, json custom = json::object(), json agent = json::object()) {
    fs::create_directories(config_path().parent_path());
    json c = {{"server", json::object()},  {"audio", json::object()},    {"agent", agent},
              {"logging", json::object()}, {"agent_state", agent_state}, {"custom", custom}};
    std::ofstream(config_path()) << c.dump(2);
    ::chmod(config_path().c_str(), 0600);
  }
  json config() const { return json::parse(slurp(config_path())); }

  void serve(json routes) {
    backend_.emplace(json{{"routes", routes}});
    url_ = backend_->base_url();
  }

  RunResult agent(std::vector<std::string> args, std::string input = "",
                  std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    RunOptions o;
    o.args = std::move(args);
    o.env = {{"HOME", home().string()}, {"PATH", "/usr/bin:/bin"}, {"TESSARALOOM_LOG_STYLE", "never"}};
    if (!url_.empty()) {
      o.env.push_back({"TESSARALOOM_TEST_API_URL", url_});
      o.env.push_back({"TESSARALOOM_TEST_SITE_URL", url_});
    }
    for (auto& e : extra_env) o.env.push_back(e);
    o.stdin_text = std::move(input);
    o.timeout = std::chrono::seconds(20);
    return run_process(kAgentUnderTest, o);
  }

  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : backend_->requests())
      if (r.method == method && r.url == path) out.push_back(r);
    return out;
  }

  TempDir home_;
  std::optional<FakeBackend> backend_;
  std::string url_;
};

// ---- status ----------------------------------------------------------------

const std::string kAnswer(bool connected, bool rejected, bool streaming) {
  return json{{"socket_io", {{"connected", connected}, {"last_connected_at_unix", nullptr}, {"auth_error", rejected}}},
              {"livekit",
               {{"connected", streaming},
                {"streaming_audio", streaming},
                {"audio_suspended", false},
                {"last_connected_at_unix", nullptr},
                {"room_name", nullptr},
                {"participant_identity", nullptr},
                {"participant_name", nullptr}}}}
      .dump();
}

TEST_F(FrontCommands, StatusCredentialsAndDaemonLeadToTheNextStep) {
  // A backend is configured, so a request would be seen; status makes none.
  serve(json::array());
  struct Case {
    const char* what;
    std::optional<json> state;          // absent: no configuration file
    std::optional<std::string> answer;  // absent: no agent socket
    std::string credentials, daemon, step, command;
  };
  const std::vector<Case> cases = {
      {"no config, no agent", std::nullopt, std::nullopt, "none", "unavailable",
       "Sign in to replace missing, expired or rejected saved credentials.", "tessaraloom-agent login"},
      {"expired, agent up", signed_in_state("t", 1000), frame(kAnswer(true, false, false)), "expired", "responding",
       "Sign in to replace missing, expired or rejected saved credentials.", "tessaraloom-agent login"},
      {"saved, no agent", signed_in_state(), std::nullopt, "present (not verified by this command)", "unavailable",
       "Start the agent in the foreground, or start its installed service.", "tessaraloom-agent run"},
      {"saved, Engine connected", signed_in_state(), frame(kAnswer(true, false, false)),
       "present (not verified by this command)", "responding",
       "Connected to Engine. Audio starts when the selected channel requests a stream.", "tessaraloom-agent logs"},
      {"saved, streaming", signed_in_state(), frame(kAnswer(true, false, true)),
       "present (not verified by this command)", "responding",
       "Audio capture is active; this does not confirm transcription or delivery to listeners.",
       "tessaraloom-agent logs"},
      {"saved, rejected by the Engine", signed_in_state(), frame(kAnswer(false, true, false)),
       "present (not verified by this command)", "responding",
       "Sign in to replace missing, expired or rejected saved credentials.", "tessaraloom-agent login"},
      {"saved, garbage answer", signed_in_state(), frame("{]"), "present (not verified by this command)",
       "invalid_response", "Inspect agent logs for connection errors. Restart an unresponsive or outdated agent.",
       "tessaraloom-agent logs"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home() / ".tessaraloom");
    if (c.state) write_config(*c.state);
    fs::create_directories(home() / ".tessaraloom");
    std::optional<StatusListener> listener;
    if (c.answer) listener.emplace(home() / ".tessaraloom" / "tessaraloom-agent-status.sock", *c.answer);
    RunResult r = agent({"status"});
    listener.reset();
    ASSERT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
    EXPECT_NE(r.out.find("\nSaved credentials: " + c.credentials + "\n"), std::string::npos) << c.what << r.out;
    EXPECT_NE(r.out.find("\nDaemon: " + c.daemon + "\n"), std::string::npos) << c.what << r.out;
    EXPECT_NE(r.out.find("\n\n" + c.step + "\nNext: " + c.command + "\n"), std::string::npos) << c.what << r.out;
    if (!c.state) {
      EXPECT_NE(r.out.find("\nConfig: " + config_path().string() + " (not created)\n"), std::string::npos);
      EXPECT_NE(r.err.find("Failed to load config file, using in-memory config"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(config_path())) << "status created the configuration";
    }
  }
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(FrontCommands, StatusJsonByteForByte) {
  write_config(signed_in_state("tok", 4000000000u), {{"audio_device_pref", "USB Mic"}});
  StatusListener listener(home() / ".tessaraloom" / "tessaraloom-agent-status.sock", frame(kAnswer(true, false, true)));
  RunResult r = agent({"doctor", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"version\": \"0.2.16\",\n"
            "  \"config_path\": \"" +
                config_path().string() +
                "\",\n"
                "  \"config_exists\": true,\n"
                "  \"saved_credentials\": \"stored_unverified\",\n"
                "  \"expires_at_unix\": 4000000000,\n"
                "  \"daemon\": \"responding\",\n"
                "  \"server_connected\": true,\n"
                "  \"server_rejected_credentials\": false,\n"
                "  \"room_connected\": true,\n"
                "  \"audio_streaming\": true,\n"
                "  \"saved_channel\": \"ch-1\",\n"
                "  \"saved_audio_device\": \"USB Mic\",\n"
                "  \"next_step\": \"Audio capture is active; this does not confirm transcription or delivery to "
                "listeners.\",\n"
                "  \"next_command\": [\n"
                "    \"tessaraloom-agent\",\n"
                "    \"logs\"\n"
                "  ]\n"
                "}\n");
}

TEST_F(FrontCommands, StatusOfAnotherProfileQuotesItsPathAndProbesNothing) {
  fs::path dir = home() / "it's my dir";
  fs::create_directories(dir);
  fs::path other = dir / "c.json";
  {
    json c = {{"server", json::object()},
              {"audio", json::object()},
              {"agent", json::object()},
              {"logging", json::object()},
              {"agent_state", signed_in_state()}};
    std::ofstream(other) << c.dump();
  }
  // An agent on the default socket must not be asked about another profile.
  fs::create_directories(home() / ".tessaraloom");
  fs::path socket = home() / ".tessaraloom" / "tessaraloom-agent-status.sock";
  RunResult r;
  {
    StatusListener listener(socket, frame(kAnswer(true, false, true)));
    r = agent({"status", "--config", other.string()});
    // Release the listener: nobody connected to it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string quoted = "'" + home().string() + "/it'\\''s my dir/c.json'";
  EXPECT_NE(r.out.find("\nDaemon: not_checked_custom_profile\nServer connected (live): unknown\n"
                       "Audio streaming (live): unknown\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nNext: tessaraloom-agent --config " + quoted + " status\n"), std::string::npos) << r.out;
}

// ---- config-raw ------------------------------------------------------------

TEST_F(FrontCommands, ConfigRawSetGetListReset) {
  struct Set {
    std::string value;
    json stored;
    std::string shown;
  };
  for (const Set& s : std::vector<Set>{{"42", 42, "k: 42\n"},
                                       {"true", true, "k: true\n"},
                                       {"hello", "hello", "k: \"hello\"\n"},
                                       {"{\"a\":[1]}", {{"a", {1}}}, "k: {\n  \"a\": [\n    1\n  ]\n}\n"}}) {
    RunResult set = agent({"config-raw", "set", "k", s.value});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(set.out, "Configuration updated successfully.\n");
    EXPECT_EQ(config()["custom"]["k"], s.stored);
    EXPECT_EQ(agent({"config-raw", "get", "k"}).out, s.shown);
  }
  RunResult missing = agent({"config", "get", "nope"});
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(missing.out, "Configuration key 'nope' not found.\n");

  RunResult reset = agent({"config-raw", "reset"});
  ASSERT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_EQ(reset.out, "Configuration reset to defaults.\n");
  EXPECT_TRUE(config()["custom"].empty());
}

// A value only as deep as the strict reader takes back (the file's object
// and `custom` add two levels to the 128 it allows) is saved; one level more
// is refused and the file left as it was, so every later command still reads
// it.
TEST_F(FrontCommands, ConfigRawSetNeverSavesAnUnreadableFile) {
  struct Case {
    int depth;
    bool saved;
  };
  for (const Case c : {Case{126, true}, Case{127, false}}) {
    SCOPED_TRACE(c.depth);
    write_config(signed_in_state());
    const std::string before = slurp(config_path());
    RunResult set = agent({"config-raw", "set", "deep", std::string(c.depth, '[') + std::string(c.depth, ']')});
    if (c.saved) {
      ASSERT_EQ(set.exit_code, 0) << set.err;
      EXPECT_NE(slurp(config_path()), before);
    } else {
      EXPECT_EQ(set.exit_code, 1);
      EXPECT_EQ(set.err.rfind("Error: Config not saved: it would no longer be readable (", 0), 0u) << set.err;
      EXPECT_NE(set.err.find("); the file is unchanged\n"), std::string::npos) << set.err;
      EXPECT_EQ(slurp(config_path()), before);
    }
    RunResult status = agent({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(agent({"config-raw", "reset"}).exit_code, 0);
  }
}

// A value nested deeper than the file can hold is refused before anything
// converts it or waits for the configuration lock: here another process
// holds the lock throughout, and each refusal still comes at once, with the
// reason, the file untouched. Text that only looks deep (not JSON) is a
// string and is saved as one.
TEST_F(FrontCommands, ConfigRawSetRefusesADeepValueBeforeTheLock) {
  write_config(signed_in_state());
  const std::string before = slurp(config_path());
  {
    ForeignLock writer(config_path().string() + ".lock", 60000);
    for (int depth : {127, 20000, 40000}) {
      SCOPED_TRACE(depth);
      RunResult set = agent({"config-raw", "set", "deep", std::string(depth, '[') + std::string(depth, ']')});
      EXPECT_EQ(set.exit_code, 1);
      EXPECT_EQ(set.err,
                "Error: Config not saved: it would no longer be readable (the value nests deeper than 126 levels); "
                "the file is unchanged\n");
      EXPECT_EQ(slurp(config_path()), before);
    }
  }
  const std::string unclosed(20000, '[');
  RunResult text = agent({"config-raw", "set", "deep", unclosed});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(config()["custom"]["deep"], unclosed);
}

TEST_F(FrontCommands, ConfigRawListMasksSecretsInThePrintedCopyOnly) {
  write_config(signed_in_state("secret-session-token"), {{"k", 1}}, {{"livekit_api_secret", "secret-api-key"}});
  const std::string before = slurp(config_path());
  RunResult list = agent({"config-raw", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out.rfind("Current Configuration:\n{\n", 0), 0u) << list.out;
  EXPECT_EQ(list.out.find("secret-"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"session_token\": \"<redacted>\""), std::string::npos);
  EXPECT_NE(list.out.find("\"livekit_api_secret\": \"<redacted>\""), std::string::npos);
  EXPECT_EQ(slurp(config_path()), before);

  RunResult bare = agent({"config-raw"});
  ASSERT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.out, "Configuration path: " + config_path().string() + "\n" + list.out);

  // An empty token is no secret and prints as it is.
  write_config(signed_in_state(""));
  EXPECT_NE(agent({"config-raw", "list"}).out.find("\"session_token\": \"\""), std::string::npos);
}

TEST_F(FrontCommands, ResetLeavesAnUnparsableFileAlone) {
  fs::create_directories(config_path().parent_path());
  std::ofstream(config_path()) << "{ \"server\": ";
  RunResult r = agent({"config-raw", "reset"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Failed to parse config file\n");
  EXPECT_EQ(slurp(config_path()), "{ \"server\": ");
}

TEST_F(FrontCommands, ActionsWorkOnAnyProfileTheWizardOnlyOnTheDefault) {
  fs::path other = home() / "other.json";
  EXPECT_EQ(agent({"config", "set", "k", "7", "--config", other.string()}).exit_code, 0);
  EXPECT_EQ(agent({"config", "get", "k", "--config", other.string()}).out, "k: 7\n");
  RunResult wizard = agent({"config", "--config", other.string()});
  EXPECT_EQ(wizard.exit_code, 1);
  EXPECT_EQ(wizard.err.rfind("Error: This command requires the default config", 0), 0u) << wizard.err;
}

// ---- logs ------------------------------------------------------------------

TEST_F(FrontCommands, LogsReadTheChosenFileWithoutCreatingIt) {
  fs::path env_log = home() / "env.log", configured = home() / ".tessaraloom" / "configured.log",
           def = home() / ".tessaraloom" / "logs" / "agent.log";
  json c = {{"server", json::object()},
            {"audio", json::object()},
            {"agent", json::object()},
            {"logging", {{"log_file", "configured.log"}}}};
  fs::create_directories(def.parent_path());
  std::ofstream(config_path()) << c.dump();
  std::ofstream(env_log) << "from env\n";
  std::ofstream(configured) << "from config\n";
  std::ofstream(def) << "from default\n";

  EXPECT_EQ(agent({"logs"}, "", {{"TESSARALOOM_LOG_FILE", env_log.string()}}).out, "from env\n");
  EXPECT_EQ(agent({"logs"}).out, "from config\n");
  EXPECT_EQ(agent({"logs", "--location", "user"}).out, "from default\n");
  fs::remove(configured);
  fs::remove(config_path());
  EXPECT_EQ(agent({"logs", "--lines", "1"}).out, "from default\n");

  fs::remove(def);
  RunResult missing = agent({"logs"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: Cannot read log file; check the configured path or use logs --location system\n");
  EXPECT_FALSE(fs::exists(def));
  EXPECT_FALSE(fs::exists(config_path()));
}

// ---- logout ----------------------------------------------------------------

TEST_F(FrontCommands, LogoutClearsTheSessionAndKeepsPreferences) {
  write_config(signed_in_state(), {{"audio_device_pref", "USB Mic"}}, {{"client_id", "client-1"}});
  RunResult r = agent({"logout"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  json c = config();
  const json& s = c["agent_state"];
  EXPECT_EQ(s["session_token"], "");
  EXPECT_EQ(s["is_session_valid"], false);
  EXPECT_EQ(s["session_expire_at"], 0);
  EXPECT_EQ(s["session_authenticated_at"], 0);
  EXPECT_TRUE(s["av_channel_id"].is_null());
  EXPECT_EQ(s["agent_details"]["id"], "");
  EXPECT_TRUE(s["agent_details"]["av_channel"].is_null());
  EXPECT_TRUE(s["avs"].empty());
  EXPECT_TRUE(s["avs_last_fetched"].is_null());
  EXPECT_EQ(s["force_mono"], true);
  EXPECT_EQ(c["agent"]["client_id"], "client-1");
  EXPECT_EQ(c["custom"]["audio_device_pref"], "USB Mic");

  RunResult status = agent({"status"});
  EXPECT_NE(status.out.find("\nSaved credentials: none\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nSaved channel: none\n"), std::string::npos) << status.out;
}

// ---- select-av-channel -----------------------------------------------------

const json kChannels = {{"avs", json::array({{{"id", "ch-1"}, {"name", "Main"}, {"description", "Hall A"}},
                                             {{"id", "ch-2"}, {"label", "Side"}, {"description", ""}},
                                             {{"id", "ch-3"}}})}};

json patched_agent(std::string channel) {
  return {{"success", true},
          {"agent",
           {{"id", "agent-1"},
            {"tenant", {{"id", "t1"}, {"name", "T"}}},
            {"avChannel", {{"id", channel}, {"name", nullptr}}}}}};
}

TEST_F(FrontCommands, SelectionListsSendsAndSaves) {
  write_config(signed_in_state());
  serve(json::array({route("GET", "/avs", json::array({{{"json", kChannels}}})),
                     route("PATCH", "/agent", json::array({{{"json", patched_agent("ch-2")}}}))}));
  RunResult r = agent({"select-av-channel"}, "2\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nAvailable AV Channels:\n1. Main - Hall A\n2. Side\n3. ch-3\nSelect an AV channel by number: "
            "Channel confirmed by Engine and saved: ch-2\n"
            "Microphone preference preserved. Use tessaraloom-agent status to inspect live capture.\n");
  auto patches = requests_to("PATCH", "/agent");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, R"({"avChannelId":"ch-2"})");
  EXPECT_EQ(patches[0].header("X-API-TOKEN"), "tok-1");
  json s = config()["agent_state"];
  EXPECT_EQ(s["av_channel_id"], "ch-2");
  EXPECT_EQ(s["agent_details"]["av_channel"]["id"], "ch-2");
  EXPECT_EQ(s["session_token"], "tok-1");
}

TEST_F(FrontCommands, SelectionRefusalsSaveNothing) {
  struct Case {
    const char* what;
    json avs;
    json patch;
    std::string input;
    std::string err;
  };
  const json ok_patch = json::array({{{"json", patched_agent("ch-2")}}});
  const std::string invalid = "Error: Invalid channel selection; enter a number from the list\n";
  const std::vector<Case> cases = {
      {"zero", kChannels, ok_patch, "0\n", invalid},
      {"empty line", kChannels, ok_patch, "\n", invalid},
      {"not a number", kChannels, ok_patch, "abc\n", invalid},
      {"past the list", kChannels, ok_patch, "4\n", invalid},
      {"no channels",
       {{"avs", json::array()}},
       ok_patch,
       "1\n",
       "Error: No channels are available for this account. Check channel access in TessaraLoom, then retry.\n"},
      {"backend refuses", kChannels, json::array({{{"status", 500}, {"json", {{"message", "boom"}}}}}), "2\n",
       "Error: Engine could not confirm the channel; check your connection and channel access, then retry\n"},
  };
  for (const auto& c : cases) {
    write_config(signed_in_state());
    const std::string before = slurp(config_path());
    serve(json::array({route("GET", "/avs", json::array({{{"json", c.avs}}})), route("PATCH", "/agent", c.patch)}));
    RunResult r = agent({"select-av-channel"}, c.input);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(slurp(config_path()), before) << c.what;
    if (std::string_view(c.what) != "backend refuses") {
      EXPECT_TRUE(requests_to("PATCH", "/agent").empty()) << c.what;
    }
  }
}

// Names from the backend or the saved configuration reach the terminal
// without their control characters: an escape sequence in a channel name
// must not clear the screen or retitle the window.
TEST_F(FrontCommands, NamesArePrintedWithoutControlCharacters) {
  const std::string clear = "\x1b[2J\x1b[H";
  const std::string csi =
      "\xc2\x9b"
      "0m";  // U+009B, the one-character CSI
  const json channels = {{"avs", json::array({{{"id", "ch-1"}, {"name", "Main" + clear}, {"description", "Hall\a"}},
                                              {{"id", "ch-2"}, {"label", "Side" + csi}},
                                              {{"id", "ch-3\r"}}})}};
  json saved = signed_in_state();
  saved["av_channel_id"] = "ch-1" + clear;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"channel menu and confirmation",
       {"select-av-channel"},
       "2\n",
       "\nAvailable AV Channels:\n1. Main[2J[H - Hall\n2. Side0m\n3. ch-3\nSelect an AV channel by number: "
       "Channel confirmed by Engine and saved: ch-2\n"
       "Microphone preference preserved. Use tessaraloom-agent status to inspect live capture.\n"},
      {"status", {"status"}, "", "\nSaved channel: ch-1[2J[H\nSaved microphone: Mic]0;owned\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(saved, {{"audio_device_pref", "Mic\x1b]0;owned\a"}});
    serve(json::array({route("GET", "/avs", json::array({{{"json", channels}}})),
                       route("PATCH", "/agent", json::array({{{"json", patched_agent("ch-2")}}}))}));
    RunResult r = agent(c.args, c.input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    for (unsigned char b : r.out) EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F)) << int(b) << " in " << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
  }
}

TEST_F(FrontCommands, SignOutElsewhereWhileChoosingStopsBeforeTheBackend) {
  write_config(signed_in_state());
  fs::path go = home() / "go";
  serve(json::array({route("GET", "/avs", json::array({{{"json", kChannels}, {"waitForFile", go.string()}}})),
                     route("PATCH", "/agent", json::array({{{"json", patched_agent("ch-2")}}}))}));
  RunResult selection;
  std::thread chooser([&] { selection = agent({"select-av-channel"}, "2\n"); });
  // Once the list is being fetched, the user signs out in another terminal.
  for (int i = 0; i < 1000 && requests_to("GET", "/avs").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  RunResult logout = agent({"logout"});
  std::ofstream(go) << "";
  chooser.join();
  ASSERT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_EQ(selection.exit_code, 1);
  EXPECT_EQ(selection.err, "Error: Session or channel changed; reopen the menu and try again\n");
  EXPECT_TRUE(requests_to("PATCH", "/agent").empty());
  EXPECT_EQ(config()["agent_state"]["session_token"], "");
}

}  // namespace
}  // namespace tl::test
