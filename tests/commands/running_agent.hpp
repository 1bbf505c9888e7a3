#pragma once
// `tessaraloom-agent-test run` in the background for the black-box tests: a
// short temporary home (socket paths well under the address limit), a
// configuration written as `login` would leave it, optionally the fake
// backend with its Engine, and helpers to read the agent's files and sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/agent_under_test.hpp"
#include "support/agent_home.hpp"
#include "support/background_process.hpp"
#include "support/fake_backend.hpp"
#include "support/file_text.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace tl::test {

inline constexpr const char* kStartedLine = "Agent started successfully";

inline nlohmann::json signed_in_agent_state(const std::string& token = "tok-A") {
  return {{"session_token", token},
          {"session_expire_at", 0},
          {"session_authenticated_at", 1},
          {"is_session_valid", true},
          {"av_channel_id", "ch-1"},
          {"agent_details",
           {{"id", "agent-1"},
            {"tenant", {{"id", "t1"}, {"name", "T"}}},
            {"av_channel", {{"id", "ch-1"}, {"name", "Main"}}}}}};
}

// What the backend answers a connected agent: its record and the channels.
inline nlohmann::json engine_backend_routes() {
  nlohmann::json agent = {{"id", "agent-1"},
                          {"tenant", {{"id", "t1"}, {"name", "T"}}},
                          {"isAudioEnabled", true},
                          {"avChannel", {{"id", "ch-1"}, {"name", "Main"}}}};
  return {{"routes",
           nlohmann::json::array(
               {route("GET", "/agent", nlohmann::json::array({nlohmann::json{{"json", agent}}})),
                route("PATCH", "/agent",
                      nlohmann::json::array({nlohmann::json{{"json", {{"success", true}, {"agent", agent}}}}})),
                route("GET", "/avs", nlohmann::json::array({nlohmann::json{{"json", nlohmann::json::array()}}}))})}};
}

inline std::string file_text(const std::filesystem::path& p) { return slurp(p); }

inline bool exists_at(const std::filesystem::path& p) {
  return std::filesystem::exists(std::filesystem::symlink_status(p));
}

class RunningAgentTest : public ::testing::Test {
 public:
  std::filesystem::path home() const { return home_.path(); }
  std::filesystem::path agent_dir() const { return home() / ".tessaraloom"; }
  std::filesystem::path config_path() const { return agent_dir() / "config.json"; }
  std::filesystem::path log_path() const { return agent_dir() / "logs" / "agent.log"; }
  std::filesystem::path status_socket() const { return agent_dir() / "tessaraloom-agent-status.sock"; }
  std::filesystem::path command_socket() const { return agent_dir() / "tessaraloom-agent-command.sock"; }

  void write_config(const nlohmann::json& agent_state) { write_agent_config(home(), agent_state); }

  // The fake backend with its Engine; the agent is pointed at it.
  void serve_engine() {
    backend_.emplace(engine_backend_routes(), std::nullopt, EngineOptions{});
    url_ = backend_->base_url();
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    std::vector<std::pair<std::string, std::string>> e = {
        {"HOME", home().string()}, {"PATH", "/usr/bin:/bin"}, {"TESSARALOOM_LOG_STYLE", "never"}};
    // Nothing listens here unless the test serves the backend.
    e.push_back({"TESSARALOOM_TEST_API_URL", url_.empty() ? "http://127.0.0.1:9" : url_});
    return e;
  }

  std::unique_ptr<BackgroundProcess> start_run(bool stdout_on_pty = false) {
    BackgroundOptions o;
    o.args = {kAgentUnderTest, "run"};
    o.env = env();
    o.stdout_on_pty = stdout_on_pty;
    return std::make_unique<BackgroundProcess>(o);
  }

  // A started agent: its log says so within the limit.
  std::unique_ptr<BackgroundProcess> start_and_wait(bool stdout_on_pty = false) {
    auto run = start_run(stdout_on_pty);
    EXPECT_TRUE(wait_file_text(log_path(), kStartedLine, std::chrono::seconds(20)))
        << "stderr: " << run->err() << "\nlog: " << file_text(log_path());
    return run;
  }

  // `run` in the foreground with `home` as HOME, and `extra` in its
  // environment, for starts that end by themselves.
  RunResult run_in_home(const std::filesystem::path& home,
                        const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    RunOptions o;
    o.args = {"run"};
    o.env = env();
    for (auto& [name, value] : o.env)
      if (name == "HOME") value = home.string();
    for (const auto& e : extra) o.env.push_back(e);
    o.timeout = std::chrono::seconds(30);
    return run_process(kAgentUnderTest, o);
  }

  RunResult command(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = env();
    o.timeout = std::chrono::seconds(30);
    return run_process(kAgentUnderTest, o);
  }

  TempDir home_{"tl-run"};
  std::optional<FakeBackend> backend_;
  std::string url_;
};

}  // namespace tl::test
