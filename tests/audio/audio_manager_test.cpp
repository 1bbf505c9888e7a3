#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audio/audio_manager.hpp"
#include "audio/cli_live_kit_hooks.hpp"
#include "audio/live_kit_status.hpp"
#include "recorded_log.hpp"
#include "support/fake_audio_host.hpp"
#include "support/foreign_lock.hpp"
#include "support/run_async.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tl::audio;
using tl::audio_io::SampleFormat;
using tl::audio_io::SupportedInputConfig;
using tl::test::FakeAudioHost;
using tl::test::FakeDevice;
using tl::test::recorded_log;

const SupportedInputConfig kConfig{SampleFormat::I16, 48000, 48000, 1};

class AudioPreference : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "audioprefXXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    auto created = tl::core::ConfigManager::create(dir / "config.json");
    ASSERT_TRUE(created) << created.error().full();
    config.emplace(std::move(*created));
  }
  void TearDown() override { fs::remove_all(dir); }

  // Built-in (the default), USB Mic, a device without configurations.
  std::shared_ptr<FakeAudioHost> usual_host() {
    return std::make_shared<FakeAudioHost>(
        std::vector<FakeDevice>{FakeDevice{"Built-in", std::vector{kConfig}},
                                FakeDevice{"USB Mic", std::vector{kConfig}}, FakeDevice{"Output only"}},
        0);
  }
  void save(AudioManager& m, std::optional<std::string> device) {
    auto r = tl::test::run_async(save_audio_preference(m, std::move(device)));
    ASSERT_TRUE(r) << r.error().full();
  }
  void write_custom(nlohmann::json value) { ASSERT_TRUE(config->set_custom(kAudioDevicePrefKey, std::move(value))); }

  fs::path dir;
  std::optional<tl::core::ConfigManager> config;
};

TEST_F(AudioPreference, ListingMarksTheDefaultAndTheSavedDevice) {
  AudioManager manager(*config, usual_host());
  save(manager, "USB Mic");
  EXPECT_EQ(config->get_custom(kAudioDevicePrefKey), nlohmann::json("USB Mic"));
  EXPECT_EQ(list_audio_devices(manager),
            (std::vector<AudioDeviceEntry>{{"Built-in", true, false}, {"USB Mic", false, true}}));

  // None is written as null and then selects nothing.
  save(manager, std::nullopt);
  EXPECT_EQ(config->get_custom(kAudioDevicePrefKey), nlohmann::json(nullptr));
  EXPECT_EQ(list_audio_devices(manager),
            (std::vector<AudioDeviceEntry>{{"Built-in", true, false}, {"USB Mic", false, false}}));
  // A saved null resolves to the default device's name.
  const auto mark = recorded_log().mark();
  EXPECT_EQ(resolve_audio_device_preference(manager), "Built-in");
  EXPECT_EQ(recorded_log().count("Falling back to resolved selected device: Some(\"Built-in\")", mark), 1u);
}

TEST_F(AudioPreference, ResolutionAndSelectionOfAMissingDevice) {
  write_custom("Headset");  // saved, but not attached
  AudioManager manager(*config, usual_host());
  EXPECT_EQ(manager.read_cached_preference(), "Headset");
  EXPECT_EQ(manager.cached_preference(), "Built-in");
  const auto mark = recorded_log().mark();
  EXPECT_EQ(resolve_audio_device_preference(manager), "Headset");
  EXPECT_EQ(recorded_log().count(
                "tessaraloom_cli_agent::managers::livekit Found audio preference via hooks: Some(\"Headset\")", mark),
            1u);
}

TEST_F(AudioPreference, OtherJsonTypesAreNoPreference) {
  write_custom(42);
  AudioManager manager(*config, usual_host());
  EXPECT_EQ(manager.read_cached_preference(), std::nullopt);
  auto list = list_audio_devices(manager);
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const AudioDeviceEntry& e) { return e.is_selected; }));
  EXPECT_EQ(resolve_audio_device_preference(manager), "Built-in");
}

TEST_F(AudioPreference, NoDevicesAtAll) {
  AudioManager manager(*config, std::make_shared<FakeAudioHost>());
  EXPECT_TRUE(list_audio_devices(manager).empty());
  EXPECT_EQ(manager.cached_preference(), std::nullopt);
  const auto mark = recorded_log().mark();
  EXPECT_EQ(resolve_audio_device_preference(manager), std::nullopt);
  EXPECT_EQ(recorded_log().count("No saved audio device preference found", mark), 1u);
}

TEST_F(AudioPreference, TwoDevicesOfOneNameAreMarkedAlike) {
  auto host = std::make_shared<FakeAudioHost>(
      std::vector<FakeDevice>{FakeDevice{"Mic", std::vector{kConfig}}, FakeDevice{"Mic", std::vector{kConfig}},
                              FakeDevice{std::nullopt, std::vector{kConfig}}},
      1);
  write_custom("Mic");
  AudioManager manager(*config, host);
  EXPECT_EQ(list_audio_devices(manager), (std::vector<AudioDeviceEntry>{{"Mic", true, true}, {"Mic", true, true}}));
}

TEST_F(AudioPreference, UnreadableDeviceListIsLoggedAndEmpty) {
  auto host = usual_host();
  host->set_list_error(tl::audio_io::AudioIoError::backend("no server"));
  AudioManager manager(*config, host);
  const auto mark = recorded_log().mark();
  EXPECT_TRUE(list_audio_devices(manager).empty());
  EXPECT_EQ(recorded_log().count("Failed to list input devices: BackendSpecific(\"no server\")", mark), 1u);
}

TEST_F(AudioPreference, AFailedSaveKeepsTheCache) {
  AudioManager manager(*config, usual_host());
  save(manager, "USB Mic");
  tl::test::ForeignLock holder(dir / "config.json.lock", 5000);
  auto r = tl::test::run_async(save_audio_preference(manager, std::optional<std::string>("Built-in")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("Failed to save audio preference: ", 0), 0u) << r.error().full();
  EXPECT_EQ(manager.read_cached_preference(), "USB Mic");
}

}  // namespace

namespace {

TEST(CliLiveKitHooks, LogsStatusAndAssumesThePermission) {
  tl::audio::CliLiveKitHooks hooks;
  tl::audio::LiveKitStatus status;
  status.connected = true;
  auto mark = recorded_log().mark();
  hooks.on_status_changed(status);
  EXPECT_EQ(recorded_log().count(
                "tessaraloom_cli_agent::managers::livekit LiveKit status: connected=true, streaming_audio=false", mark),
            1u);
  mark = recorded_log().mark();
  auto permitted = tl::test::run_async(hooks.check_microphone_permission());
  EXPECT_TRUE(permitted);
  EXPECT_EQ(recorded_log().count("CLI platform: Assuming microphone permission is available", mark), 1u);
}

}  // namespace
