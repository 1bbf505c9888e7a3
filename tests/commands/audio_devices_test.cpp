// `audio-devices` beside a private PulseAudio server: every capturing device
// listed, the saved preference marked.

#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/agent_under_test.hpp"
#include "support/agent_home.hpp"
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

}  // namespace
}  // namespace tl::test
