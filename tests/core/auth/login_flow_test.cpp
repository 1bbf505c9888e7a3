// Drives tessaraloom-agent-test through `login` against the fake backend: a
// fresh home per test, answers on standard input, the password typed on a
// pseudo-terminal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/base64url.hpp"
#include "support/fake_backend.hpp"
#include "support/run_process.hpp"

namespace tl::test {
namespace {

using tl::test::b64url;

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kAgent = std::string(TL_BINARY_DIR) + "/bin/tessaraloom-agent-test";
const std::string kSignInPath = "/sso/api/auth";

json route(std::string method, std::string path, json responses) {
  return {{"method", method}, {"path", path}, {"responses", responses}};
}

std::string jwt(std::string_view claims) { return b64url(R"({"alg":"HS256"})") + "." + b64url(claims) + ".c2ln"; }

const json kAgentRecord = {{"id", "agent-1"}, {"tenant", {{"id", "t1"}, {"name", "Tenant"}}}};
const json kChannels = {{"avs", json::array({{{"id", "c1"}, {"name", "Main"}}})}};

class Login : public ::testing::Test {
 protected:
  // Serves the sign-in endpoint with `sign_in` answers plus the API routes.
  void serve(json sign_in, json agent = json::array({{{"json", kAgentRecord}}})) {
    backend_.emplace(json{{"routes", json::array({route("POST", kSignInPath, sign_in), route("GET", "/agent", agent),
                                                  route("GET", "/avs", json::array({{{"json", kChannels}}}))})}});
    url_ = backend_->base_url();
  }

  RunResult login(std::string method, std::string input, std::optional<std::string> tty = std::nullopt,
                  std::vector<std::string> extra = {}) {
    RunOptions o;
    o.args = {"login", "--method", method, "--debug"};
    for (auto& e : extra) o.args.push_back(e);
    o.env = {{"HOME", home_.path().string()},
             {"PATH", "/usr/bin:/bin"},
             {"TESSARALOOM_TEST_API_URL", url_},
             {"TESSARALOOM_TEST_SITE_URL", url_}};
    for (auto& e : env_) o.env.push_back(e);
    o.stdin_text = std::move(input);
    o.tty_input = std::move(tty);
    return run_process(kAgent, o);
  }

  fs::path config_path() const { return home_.path() / ".tessaraloom" / "config.json"; }
  json config() const {
    std::ifstream in(config_path());
    if (!in) return nullptr;
    return json::parse(in);
  }
  std::vector<RecordedRequest> sign_ins() const {
    std::vector<RecordedRequest> out;
    for (auto& r : backend_->requests())
      if (r.url == kSignInPath) out.push_back(r);
    return out;
  }
  size_t count(std::string_view path) const {
    size_t n = 0;
    for (auto& r : backend_->requests()) n += r.url == path;
    return n;
  }

  TempDir home_;
  std::optional<FakeBackend> backend_;
  std::string url_;
  std::vector<std::pair<std::string, std::string>> env_;
};

void expect_no_secret(const RunResult& r, std::initializer_list<std::string_view> secrets) {
  for (auto s : secrets) {
    EXPECT_EQ(r.err.find(s), std::string::npos) << "secret on stderr: " << s;
    EXPECT_EQ(r.out.find(s), std::string::npos) << "secret on stdout: " << s;
  }
}

TEST_F(Login, AgentCodeSavesTheSessionAndCachesChannels) {
  serve(json::array({{{"json", {{"access_token", "opaque-token-1"}, {"token_type", "Bearer"}}}}}));
  auto r = login("agent-code", "  CODE-123  \n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Agent Code Authentication\n========================\nEnter your agent code: "),
            std::string::npos);

  auto sent = sign_ins();
  ASSERT_EQ(sent.size(), 1u);
  json cfg = config();
  std::string client_id = cfg["agent"]["client_id"];
  EXPECT_TRUE(
      std::regex_match(client_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(sent[0].body, R"({"agent_code":"CODE-123","client_id":")" + client_id + R"(","grant_type":"agent_code"})");
  EXPECT_EQ(sent[0].header_values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(sent[0].header("Accept"), "*/*");
  EXPECT_FALSE(sent[0].header("X-API-TOKEN"));
  EXPECT_TRUE(
      std::regex_match(*sent[0].header("User-Agent"), std::regex(R"(TessaraloomAgent/0\.2\.16 \(linux; Linux .+\))")))
      << *sent[0].header("User-Agent");

  const json& state = cfg["agent_state"];
  EXPECT_EQ(state["session_token"], "opaque-token-1");
  EXPECT_EQ(state["is_session_valid"], true);
  // An opaque token expires a year after the sign-in.
  EXPECT_EQ(state["session_expire_at"].get<std::uint64_t>(),
            state["session_authenticated_at"].get<std::uint64_t>() + 31536000);
  ASSERT_EQ(state["avs"].size(), 1u);
  EXPECT_TRUE(state["avs_last_fetched"].is_number_unsigned());
  auto avs = backend_->requests().back();
  EXPECT_EQ(avs.url, "/avs");
  EXPECT_EQ(avs.header("X-API-TOKEN"), "opaque-token-1");
  expect_no_secret(r, {"CODE-123", "opaque-token-1"});
  // The file stays private.
  EXPECT_EQ(fs::status(config_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Login, TokenIsSavedExactlyAsReceived) {
  serve(json::array({{{"json", {{"access_token", " spaced-token "}}}}}));
  ASSERT_EQ(login("agent-code", "C\n").exit_code, 0);
  EXPECT_EQ(config()["agent_state"]["session_token"], " spaced-token ");
}

TEST_F(Login, ClientIdIsCreatedOnceAndKept) {
  serve(json::array({{{"json", {{"access_token", "t1"}}}}}));
  ASSERT_EQ(login("agent-code", "A\n").exit_code, 0);
  ASSERT_EQ(login("agent-code", "B\n").exit_code, 0);
  auto sent = sign_ins();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0].body)["client_id"], json::parse(sent[1].body)["client_id"]);
  EXPECT_EQ(json::parse(sent[0].body)["client_id"], config()["agent"]["client_id"]);
}

// Every failure of the agent-code flow, and that none of them changes more
// than the client ID.
TEST_F(Login, AgentCodeFailuresChangeNothingButTheClientId) {
  struct Case {
    std::string input;
    json answer;
    std::string error;
  } cases[] = {
      {"\n", {{"json", {{"access_token", "x"}}}}, "Agent code cannot be empty"},
      {"C\n", {{"status", 401}, {"json", {{"access_token", "x"}}}}, "Authentication rejected (HTTP 401)"},
      {"C\n", {{"json", {{"token", "x"}}}}, "Invalid authentication response"},
      {"C\n", {{"json", {{"access_token", "x"}, {"expires_in", -1}}}}, "Invalid authentication response"},
      {"C\n", {{"json", {{"access_token", "x"}, {"expires_in", 1.5}}}}, "Invalid authentication response"},
      {"C\n", {{"json", {{"access_token", "   "}}}}, "Empty authentication token"},
      {"C\n", {{"json", {{"access_token", "abcdefgh"}}}, {"truncate", true}}, "Could not read HTTP response"},
      {"C\n", {{"destroy", true}}, "HTTP request failed"},
  };
  for (const auto& c : cases) {
    serve(json::array({c.answer}));
    auto before = config();
    auto r = login("agent-code", c.input);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err.substr(r.err.rfind("Error: ")), "Error: " + c.error + "\n") << r.err;
    json after = config();
    if (!before.is_null()) before["agent"].erase("client_id");
    after["agent"].erase("client_id");
    if (!before.is_null()) EXPECT_EQ(after, before) << c.error;
    EXPECT_EQ(after["agent_state"]["session_token"], "") << c.error;
    EXPECT_EQ(count("/avs"), 0u);
  }
}

TEST_F(Login, UnreachableBackendIsWorded) {
  serve(json::array({{{"json", {{"access_token", "x"}}}}}));
  url_ = "http://127.0.0.1:1";
  auto r = login("agent-code", "C\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: Could not connect to HTTP server\n"), std::string::npos) << r.err;
}

// A backend that takes the connection and never answers ends every kind of
// sign-in call with the time-out text, not a wait without end. The stall
// limit is shortened here; shipped, it is 30 s.
TEST_F(Login, ABackendThatNeverAnswersEndsTheSignIn) {
  const json hang = json::array({{{"hang", true}}});
  const json selection = {{"session_token", "s"},
                          {"user_tenants", json::array({{{"id", "ta"}, {"name", "Alpha"}}})},
                          {"requires_tenant_selection", true}};
  struct Case {
    const char* method;
    std::string input;
    std::optional<std::string> tty;
    json sign_in;
    json agent;
  };
  const Case cases[] = {
      {"agent-code", "CODE\n", std::nullopt, hang, json::array({{{"json", kAgentRecord}}})},
      {"jwt", jwt(R"({"sub":"agent"})") + "\n", std::nullopt, json::array(), hang},
      {"username-password", "alice\n1\n", "pw\n", json::array({{{"json", selection}}, {{"hang", true}}}),
       json::array({{{"json", kAgentRecord}}})},
  };
  env_.push_back({"TESSARALOOM_TEST_SIGN_IN_STALL_SECONDS", "1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    serve(c.sign_in, c.agent);
    auto r = login(c.method, c.input, c.tty);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error: HTTP request timed out\n"), std::string::npos) << r.err;
    EXPECT_EQ(config()["agent_state"]["session_token"], "");
  }
}

TEST_F(Login, PasswordIsReadFromTheTerminalWithoutEcho) {
  serve(json::array({{{"json", {{"access_token", "pw-token"}}}}}));
  auto r = login("username-password", "  alice@example.com \n", "s3cr3t-pass\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(
      r.out.find("Username and Password Authentication\n===================================\nUsername: Password: "),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.tty_out.find("s3cr3t-pass"), std::string::npos);
  auto sent = sign_ins();
  ASSERT_EQ(sent.size(), 1u);
  std::string client_id = config()["agent"]["client_id"];
  EXPECT_EQ(sent[0].body,
            R"({"clientBrowserName":"CLI Agent","clientBrowserVersion":"0.2.16","clientOS":"linux","client_id":")" +
                client_id + R"(","email":"alice@example.com","grant_type":"password","password":"s3cr3t-pass"})");
  EXPECT_EQ(config()["agent_state"]["session_token"], "pw-token");
  EXPECT_EQ(count("/avs"), 1u);
  expect_no_secret(r, {"s3cr3t-pass", "pw-token"});
}

// Ctrl-C (or a kill) while echo is off: the terminal echoes again and the
// process still ends by the signal, as a shell or supervisor expects.
TEST_F(Login, SignalAtThePasswordPromptRestoresEchoAndEndsByTheSignal) {
  serve(json::array({{{"json", {{"access_token", "pw-token"}}}}}));
  struct Case {
    const char* what;
    std::string typed;
    int sent;
    int expected;
  } cases[] = {
      {"Ctrl-C typed", "\x03", 0, SIGINT},
      {"SIGTERM", "", SIGTERM, SIGTERM},
      {"SIGHUP", "", SIGHUP, SIGHUP},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.args = {"login", "--method", "username-password"};
    o.env = {{"HOME", home_.path().string()},
             {"PATH", "/usr/bin:/bin"},
             {"TESSARALOOM_TEST_API_URL", url_},
             {"TESSARALOOM_TEST_SITE_URL", url_}};
    o.stdin_text = "alice@example.com\n";
    o.tty_input = c.typed;
    o.signal_at_prompt = c.sent;
    auto r = run_process(kAgent, o);
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.term_signal, c.expected) << c.what << "; exit " << r.exit_code << ": " << r.err;
    EXPECT_EQ(r.tty_echo_after, std::optional<bool>(true)) << c.what;
  }
  EXPECT_TRUE(sign_ins().empty());
}

TEST_F(Login, PasswordFailuresAreWordedAndLogged) {
  struct Case {
    json answer;
    std::string error;
  } cases[] = {
      {{{"status", 400}, {"json", {{"error", "bad"}}}}, "Bad request. Please check your input."},
      {{{"status", 401}}, "Invalid email or password."},
      {{{"status", 403}, {"json", {{"error", "no"}}}}, "Invalid email or password."},
      {{{"status", 503}}, "Server error. Please try again later."},
      {{{"status", 418}}, "Authentication failed (HTTP 418)"},
      {{{"body", "null"}}, "Unexpected empty response from server. Please check your credentials or try again."},
      {{{"body", "  "}}, "Unexpected empty response from server. Please check your credentials or try again."},
      {{{"json", {{"access_token", ""}}}}, "Empty authentication token"},
      {{{"json", {{"session_token", "s"}, {"user_tenants", json::array()}, {"requires_tenant_selection", false}}}},
       "Unexpected tenant selection response without selection requirement"},
      {{{"json", {{"error", "Account locked: alice"}}}}, "Authentication was rejected"},
      {{{"json", {{"unexpected", true}}}}, "Unexpected authentication response"},
      {{{"body", "<html>"}}, "Unexpected authentication response"},
  };
  for (const auto& c : cases) {
    serve(json::array({c.answer}));
    auto r = login("username-password", "alice\n", "pw\n");
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_NE(r.err.find("Authentication failed: " + c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.rfind("Error: ")), "Error: " + c.error + "\n");
    EXPECT_EQ(r.err.find("Account locked"), std::string::npos);
    EXPECT_EQ(config()["agent_state"]["session_token"], "");
  }
}

TEST_F(Login, PasswordPromptsFailEarly) {
  serve(json::array({{{"json", {{"access_token", "t"}}}}}));
  auto no_user = login("username-password", "\n", "pw\n");
  EXPECT_EQ(no_user.err.substr(no_user.err.rfind("Error: ")), "Error: Username cannot be empty\n");
  auto no_password = login("username-password", "alice\n", "   \n");
  EXPECT_NE(no_password.err.find("Error: Password cannot be empty\n"), std::string::npos);
  // Without a controlling terminal the password cannot be read.
  auto no_tty = login("username-password", "alice\n");
  EXPECT_EQ(no_tty.exit_code, 1);
  EXPECT_NE(no_tty.err.find("Error: No such device or address"), std::string::npos) << no_tty.err;
  EXPECT_TRUE(sign_ins().empty());
}

TEST_F(Login, TenantChoiceSignsInWithTheChosenTenant) {
  json selection = {
      {"session_token", "pre-session"},
      {"user_tenants", json::array({{{"id", "ta"}, {"name", "Alpha"}}, {{"id", "tb"}, {"name", "Beta"}}})},
      {"requires_tenant_selection", true}};
  serve(json::array({{{"json", selection}}, {{"json", {{"access_token", "tenant-token"}}}}}));
  auto r = login("username-password", "alice\n+2\n", "pw\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nYou have access to multiple tenants:\n1. Alpha\n2. Beta\nSelect a tenant by number: "),
            std::string::npos);
  EXPECT_NE(r.out.find("Successfully authenticated with tenant: Beta\n"), std::string::npos);
  auto sent = sign_ins();
  ASSERT_EQ(sent.size(), 2u);
  std::string client_id = config()["agent"]["client_id"];
  EXPECT_EQ(sent[1].body,
            R"({"clientBrowserName":"CLI Agent","clientBrowserVersion":"0.2.16","clientOS":"linux","client_id":")" +
                client_id + R"(","grant_type":"session_token","session_token":"pre-session","tenant_id":"tb"})");
  EXPECT_EQ(config()["agent_state"]["session_token"], "tenant-token");
  // No channel refresh after a tenant choice.
  EXPECT_EQ(count("/avs"), 0u);
}

TEST_F(Login, TenantChoiceFailures) {
  json selection = {
      {"session_token", "s"},
      {"user_tenants", json::array({{{"id", "ta"}, {"name", "Alpha"}}, {{"id", "tb"}, {"name", "Beta"}}})},
      {"requires_tenant_selection", true}};
  struct Case {
    std::string choice;
    json second;
    std::string error;
  } cases[] = {
      {"3", {{"json", {{"access_token", "t"}}}}, "Invalid tenant selection"},
      {"0", {{"json", {{"access_token", "t"}}}}, "Invalid tenant selection"},
      {"two", {{"json", {{"access_token", "t"}}}}, "Invalid selection"},
      {"-1", {{"json", {{"access_token", "t"}}}}, "Invalid selection"},
      {"1", {{"status", 409}}, "Tenant selection rejected (HTTP 409)"},
      {"1", {{"json", selection}}, "Unexpected tenant selection response during session_token authentication"},
      {"1", {{"json", {{"error", "x"}}}}, "Authentication was rejected"},
      {"1", {{"body", ""}}, "Unexpected authentication response"},
      {"1", {{"json", {{"access_token", " "}}}}, "Empty authentication token"},
  };
  for (const auto& c : cases) {
    serve(json::array({{{"json", selection}}, c.second}));
    auto r = login("username-password", "alice\n" + c.choice + "\n", "pw\n");
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err.substr(r.err.rfind("Error: ")), "Error: " + c.error + "\n") << c.choice;
    EXPECT_EQ(r.err.find("Authentication failed: "), std::string::npos);
    EXPECT_EQ(config()["agent_state"]["session_token"], "");
  }
}

TEST_F(Login, JwtIsCheckedAtTheBackendAndSavedWithItsExpiry) {
  serve(json::array(), json::array({{{"json", kAgentRecord}}}));
  std::string token = jwt(R"({"sub":"agent","exp":1900000000})");
  auto r = login("jwt", "  " + token + "  \n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(sign_ins().empty());
  auto seen = backend_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].url, "/agent");
  EXPECT_EQ(seen[0].header_values("X-API-TOKEN"), std::vector<std::string>{token});
  EXPECT_EQ(seen[1].url, "/avs");
  json state = config()["agent_state"];
  EXPECT_EQ(state["session_token"], token);
  EXPECT_EQ(state["session_expire_at"], 1900000000u);
  EXPECT_TRUE(config()["agent"]["client_id"].is_string());
  expect_no_secret(r, {token});
}

TEST_F(Login, JwtExpiryBeyond32BitsIsClampedNotWrapped) {
  serve(json::array());
  ASSERT_EQ(login("jwt", jwt(R"({"exp":4294967296})") + "\n").exit_code, 0);
  EXPECT_EQ(config()["agent_state"]["session_expire_at"], 4294967295u);
}

TEST_F(Login, JwtFailures) {
  struct Case {
    std::string token;
    json agent;
    std::string error;
  } cases[] = {
      {"", {{"json", kAgentRecord}}, "JWT token cannot be empty"},
      {"aa.bb", {{"json", kAgentRecord}}, "Invalid JWT token format"},
      {"aa..cc", {{"json", kAgentRecord}}, "Invalid JWT token format"},
      {"aa.bb.cc.", {{"json", kAgentRecord}}, "Invalid JWT token format"},
      {"aa.b=b.cc", {{"json", kAgentRecord}}, "Invalid JWT token format"},
      {"aa.bb.cc", {{"status", 401}, {"json", {{"message", "Unauthorized"}}}}, "Server rejected request (HTTP 401)"},
      {"aa.bb.cc", {{"status", 502}, {"body", "<html>"}}, "HTTP request failed (HTTP 502)"},
      {"aa.bb.cc", {{"json", {{"id", "x"}}}}, "Invalid agent validation response"},
  };
  for (const auto& c : cases) {
    serve(json::array(), json::array({c.agent}));
    auto r = login("jwt", c.token + "\n");
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err.substr(r.err.rfind("Error: ")), "Error: " + c.error + "\n") << c.token;
    EXPECT_EQ(config()["agent_state"]["session_token"], "");
    if (c.error == "Invalid JWT token format" || c.error == "JWT token cannot be empty")
      EXPECT_TRUE(backend_->requests().empty());
  }
}

TEST_F(Login, MenuRoutesTrimmedChoicesOnly) {
  serve(json::array({{{"json", {{"access_token", "t"}}}}}));
  auto ok = login("interactive", " 1 \nCODE\n");
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out.rfind("Choose authentication method:\n1. Agent Code\n2. Username and Password\n3. JWT Token\n"
                         "Enter your choice (1, 2, or 3): ",
                         0),
            0u);
  for (std::string bad : {"2.\n", "\n"}) {
    auto r = login("interactive", bad);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Invalid choice. Please enter 1, 2, or 3."), std::string::npos);
    EXPECT_EQ(r.err.substr(r.err.rfind("Error: ")), "Error: Invalid authentication method choice\n");
  }
}

TEST_F(Login, LockedConfigFailsBeforeAnythingIsSent) {
  serve(json::array({{{"json", {{"access_token", "t"}}}}}));
  fs::create_directories(config_path().parent_path());
  int fd = ::open((config_path().string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto r = login("agent-code", "C\n");
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: Timed out locking config"), std::string::npos) << r.err;
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(Login, SignInDoesNotFollowRedirectsToAnotherOrigin) {
  FakeBackend elsewhere{
      json{{"routes", json::array({route("POST", "/steal", json::array({{{"json", {{"access_token", "x"}}}}}))})}}};
  serve(json::array({{{"status", 307}, {"headers", {{"Location", elsewhere.base_url() + "/steal"}}}}}));
  auto r = login("agent-code", "C\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.substr(r.err.rfind("Error: ")), "Error: Authentication rejected (HTTP 307)\n");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(Login, WorksOverHttpsWithTheTestCaBundle) {
  TempDir certs;
  auto tls = make_self_signed_cert(certs.path());
  backend_.emplace(
      json{{"routes",
            json::array({route("POST", kSignInPath, json::array({{{"json", {{"access_token", "tls-token"}}}}})),
                         route("GET", "/avs", json::array({{{"json", kChannels}}}))})}},
      tls);
  url_ = backend_->base_url();
  auto untrusted = login("agent-code", "C\n");
  EXPECT_EQ(untrusted.err.substr(untrusted.err.rfind("Error: ")), "Error: Could not connect to HTTP server\n");
  env_.push_back({"TESSARALOOM_TEST_CA_FILE", tls.cert.string()});
  auto r = login("agent-code", "C\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(config()["agent_state"]["session_token"], "tls-token");
}

}  // namespace
}  // namespace tl::test
