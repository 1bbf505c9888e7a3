// `audio-devices` beside a private PulseAudio server: every capturing device
// listed, the saved preference marked; `set-audio-device` without a name
// picks from the same list on a terminal. ALSA plugin devices of the user's
// own are listed as they are.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "commands/agent_under_test.hpp"
#include "support/agent_home.hpp"
#include "support/plugin_microphones.hpp"
#include "support/pulse_fixture.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace tl::test {
namespace {

using nlohmann::json;

TEST(AudioDevices, ListsTheMicrophonesAndMarksThePreference) {
  PulseFixture pulse;  // first: ALSA and PortAudio read their set-up once
  TempDir home("tl-devs");
  write_agent_config(home.path(), json::object(), {{"audio_device_pref", "test_tone"}});
  RunOptions o;
  o.args = {"audio-devices"};
  o.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"TESSARALOOM_LOG_STYLE", "never"}};
  for (const char* name : {"ALSA_CONFIG_PATH", "XDG_RUNTIME_DIR"})
    if (const char* v = std::getenv(name)) o.env.push_back({name, v});
  RunResult r = run_process(kAgentUnderTest, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Available Audio Input Devices:\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n  test_tone [selected]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  test_monitor\n"), std::string::npos) << r.out;
}

// A capture filter the user set up in ~/.asoundrc (the Speex denoiser) is a
// microphone like any other; probing the other plugins prints nothing.
TEST(AudioDevices, ListsTheUsersAlsaPluginMicrophones) {
  TempDir home("tl-devs");
  write_plugin_microphones(home.path());
  RunOptions o;
  o.args = {"audio-devices"};
  o.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"TESSARALOOM_LOG_STYLE", "never"}};
  RunResult r = run_process(kAgentUnderTest, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n  denoise_mic\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  plain_null"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// No agent runs and nobody is signed in: the preference is saved locally and
// the command ends there. The menu goes to the terminal, the answer is typed
// once the prompt shows.
TEST(AudioDevices, SetAudioDeviceWithoutANameAsksOnTheTerminal) {
  PulseFixture pulse;
  TempDir home("tl-devs");
  write_agent_config(home.path(), json::object(), {{"audio_device_pref", "test_tone"}});
  auto run = [&](std::string answer) {
    RunOptions o;
    o.args = {"set-audio-device"};
    o.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"TESSARALOOM_LOG_STYLE", "never"}};
    for (const char* name : {"ALSA_CONFIG_PATH", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(name)) o.env.push_back({name, v});
    o.dialog = RunOptions::Dialog{"Select audio device (0-", std::move(answer)};
    return run_process(kAgentUnderTest, o);
  };
  auto saved = [&] {
    std::ifstream in(home.path() / ".tessaraloom" / "config.json");
    return json::parse(in)["custom"]["audio_device_pref"];
  };
  const std::string done =
      "Microphone preference saved; device update requested. Check tessaraloom-agent status for live capture.\r\n";

  // The menu: the system default as 0, then the devices from 1.
  RunResult first = run("1\n");
  ASSERT_EQ(first.exit_code, 0) << first.err << first.tty_out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.tty_out, m,
                                std::regex("^Available Audio Input Devices:\r\n0\\. System Default\r\n1\\. ([^\r]*?)"
                                           "( \\(default\\))?( \\[selected\\])?\r\n(?:[^\r]*\r\n)*\r\n"
                                           "Select audio device \\(0-(\\d+)\\): 1\r\n")))
      << first.tty_out;
  const std::string device_1 = m[1];
  const std::string count = m[4];
  EXPECT_EQ(first.tty_out.substr(first.tty_out.size() - done.size()), done) << first.tty_out;
  EXPECT_EQ(saved(), device_1);
  EXPECT_NE(first.tty_out.find(" [selected]\r\n"), std::string::npos) << first.tty_out;

  // 0 is the system default.
  RunResult zero = run("0\n");
  ASSERT_EQ(zero.exit_code, 0) << zero.err << zero.tty_out;
  EXPECT_EQ(saved(), json(nullptr));

  // Anything else names the range offered.
  RunResult bad = run("x\n");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(
      bad.err.find("Error: Setup incomplete: invalid microphone selection. Choose 0 through " + count + " and retry\n"),
      std::string::npos)
      << bad.err;
  EXPECT_EQ(saved(), json(nullptr));
}

}  // namespace
}  // namespace tl::test
