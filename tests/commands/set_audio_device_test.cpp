// The command line's microphone change against a real HTTP backend, a real
// configuration file and a scripted daemon socket.

#include "commands/set_audio_device.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "core/state/live_agent_state.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_backend.hpp"
#include "support/foreign_lock.hpp"
#include "support/ipc_peer.hpp"
#include "support/run_async.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tl::audio::AudioManager;
using tl::commands::send_set_audio_device;
using tl::core::AgentState;
using tl::test::run_async;

const char kNotUpdated[] = "Preference saved, but capture could not be updated: Could not notify running agent: ";

json agent_record(std::optional<std::string> device) {
  json a = {{"id", "agent-1"},
            {"name", "Booth"},
            {"tenant", {{"id", "t1"}, {"name", "T"}}},
            {"avChannel", {{"id", "c1"}, {"name", "Hall"}}}};
  a["currentAudioDeviceName"] = device ? json(*device) : json(nullptr);
  return a;
}

json patch_route(json responses) {
  return {{"routes", json::array({{{"method", "PATCH"}, {"path", "/agent"}, {"responses", std::move(responses)}}})}};
}

asio::awaitable<int> replace_live(tl::core::LiveAgentState& live, AgentState next) {
  auto guard = co_await live.lock.write();
  AgentState::advance_revision(live.value, next);
  live.value = std::move(next);
  co_return 0;
}

class SetAudioDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = tl::core::ConfigManager::create(dir.path() / "config.json");
    ASSERT_TRUE(created) << created.error().full();
    config.emplace(std::move(*created));
    audio.emplace(
        *config,
        std::make_shared<tl::test::FakeAudioHost>(
            std::vector<tl::test::FakeDevice>{tl::test::FakeDevice{"Built-in"}, tl::test::FakeDevice{"USB Mic"}}, 0));
    backend_client.emplace(tl::core::BackendClient::create(server.base_url(), server.base_url() + "/sign-in"));
    run_async(replace_live(live_state, signed_in()));
  }

  static AgentState signed_in() {
    AgentState s;
    s.session_token = "tok";
    s.is_session_valid = true;
    s.av_channel_id = "c1";
    s.agent_details.av_channel = tl::core::AVChannelRef{"c1", "Hall"};
    s.agent_details.current_audio_device_name = "Built-in";
    return s;
  }
  tl::Result<> change(std::optional<std::string> device, fs::path socket, tl::daemon::CommandClientLimits limits = {}) {
    return run_async(
        send_set_audio_device(*backend_client, live_state, *audio, std::move(device), std::move(socket), limits));
  }
  std::optional<json> saved() const { return config->get_custom("audio_device_pref"); }
  AgentState live() { return run_async(live_state.snapshot()); }

  tl::test::TempDir dir{"sad"};
  tl::test::FakeBackend server{
      patch_route(json::array({{{"json", {{"success", true}, {"agent", agent_record("USB Mic")}}}}}))};
  tl::core::LiveAgentState live_state;
  std::optional<tl::core::ConfigManager> config;
  std::optional<AudioManager> audio;
  std::optional<tl::core::BackendClient> backend_client;
};

TEST_F(SetAudioDevice, TellsTheBackendSavesAndNotifiesTheDaemon) {
  const fs::path socket = dir.path() / "command.sock";
  tl::test::ScriptedAgent agent(socket, tl::test::answer(tl::test::frame(R"({"accepted":true,"error":null})")));
  auto r = change("USB Mic", socket);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(agent.request(), R"({"SetAudioDevice":"USB Mic"})");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"currentAudioDeviceName":"USB Mic"})");
  EXPECT_EQ(seen[0].header("X-API-TOKEN"), "tok");
  EXPECT_EQ(saved(), json("USB Mic"));
  EXPECT_EQ(live().agent_details.current_audio_device_name, "USB Mic");
}

// No agent running: nothing captures, so the backend and the saved
// preference are the whole change.
TEST_F(SetAudioDevice, WithoutARunningAgentTheChangeIsComplete) {
  auto r = change(std::nullopt, dir.path() / "missing.sock");
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"currentAudioDeviceName":null})");
  EXPECT_EQ(saved(), json(nullptr));
}

TEST_F(SetAudioDevice, SignedOutItSkipsTheBackend) {
  run_async(replace_live(live_state, AgentState{}));
  auto r = change("USB Mic", dir.path() / "missing.sock");
  EXPECT_TRUE(r) << r.error().full();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(saved(), json("USB Mic"));
}

TEST_F(SetAudioDevice, TheSameDeviceAsTheBackendsNeedsNoRequest) {
  auto r = change("Built-in", dir.path() / "missing.sock");
  EXPECT_TRUE(r) << r.error().full();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(saved(), json("Built-in"));
}

TEST_F(SetAudioDevice, ANameWithANulOrOfMoreThanAKibibyteIsRefusedBeforeAnythingHappens) {
  const fs::path socket = dir.path() / "never.sock";
  const std::pair<std::string, const char*> cases[] = {
      {std::string("USB\0Mic", 7), "Device name contains a NUL character"},
      {std::string(1025, 'm'), "Device name is longer than 1024 bytes"},
  };
  for (const auto& [name, message] : cases) {
    auto r = change(name, socket);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_FALSE(fs::exists(socket));
}

// An agent that runs but refuses, or never answers, leaves the capture as
// it was: that stays a failure, after the preference was saved.
TEST_F(SetAudioDevice, ARunningAgentThatRefusesOrHangsFails) {
  struct Case {
    const char* what;
    std::function<void(int)> act;
    std::string error;
  };
  const Case cases[] = {
      {"refuses", tl::test::answer(tl::test::frame(R"({"accepted":false,"error":null})")),
       "Agent rejected or timed out applying the device update; check status and logs before retrying"},
      {"hangs", tl::test::await_close, "Agent command timed out; inspect status before retrying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path socket = dir.path() / "command.sock";
    fs::remove(socket);
    tl::test::ScriptedAgent agent(socket, c.act);
    auto r = change("Built-in", socket,
                    tl::daemon::CommandClientLimits{std::chrono::milliseconds(300), std::chrono::seconds(5)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kNotUpdated + c.error);
    EXPECT_EQ(saved(), json("Built-in"));
  }
}

TEST_F(SetAudioDevice, ABackendFailureSavesNothingAndTellsNoDaemon) {
  server.set_script(patch_route(json::array({{{"status", 500}, {"body", "oops"}}})));
  const fs::path socket = dir.path() / "never.sock";
  auto r = change("USB Mic", socket);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to read response body: HTTP request failed (HTTP 500)");
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(live().agent_details.current_audio_device_name, "Built-in");
}

TEST_F(SetAudioDevice, BothFailuresAreReportedTogether) {
  // The configuration lock held elsewhere past the save's 2 s wait.
  tl::test::ForeignLock held(config->path().string() + ".lock", 4000);
  const fs::path socket = dir.path() / "command.sock";
  tl::test::ScriptedAgent agent(
      socket, tl::test::answer(tl::test::frame(R"({"accepted":false,"error":"device_save_failed"})")));
  auto r = change("USB Mic", socket);
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  EXPECT_EQ(m.rfind("Engine accepted the device, but saving failed (Failed to save audio preference", 0), 0u) << m;
  EXPECT_NE(m.find(") and capture update failed (Could not notify running agent: Agent could not save the microphone "
                   "preference; check config permissions and free disk space, then retry)"),
            std::string::npos)
      << m;
}

// The check of a name given on the command line, against the listing.
TEST(RequireListedDevice, TakesOnlyAListedNameAndKeepsTheAdviceForALongOne) {
  const std::vector<tl::audio::AudioDeviceEntry> devices{{"Built-in", true, false}, {"USB Mic", false, true}};
  EXPECT_TRUE(tl::commands::require_listed_device(devices, "USB Mic"));
  const std::string advice = "; run tessaraloom-agent audio-devices and choose a name it lists";
  const std::pair<std::string, std::string> refused[] = {
      {"usb mic", "No audio input device is named \"usb mic\"" + advice},  // byte for byte
      {"USB Mic\x1b[2J", "No audio input device is named \"USB Mic[2J\"" + advice},
      {std::string(5000, 'm'), "No audio input device is named \"" + std::string(100, 'm') + "...\"" + advice},
  };
  for (const auto& [name, message] : refused) {
    auto r = tl::commands::require_listed_device(devices, name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
  }
  EXPECT_FALSE(tl::commands::require_listed_device({}, "Built-in"));
}

}  // namespace
