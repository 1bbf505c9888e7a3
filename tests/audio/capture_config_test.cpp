#include <gtest/gtest.h>

#include "audio/capture_config.hpp"
#include "recorded_log.hpp"
#include "support/fake_audio_host.hpp"

namespace {

using namespace tl::audio;
using tl::audio_io::InputConfig;
using tl::audio_io::SampleFormat;
using tl::audio_io::SupportedInputConfig;
using tl::test::FakeAudioHost;
using tl::test::FakeDevice;
using tl::test::recorded_log;

TEST(CaptureConfig, SettingsParseAsAPlusAndUpToTenDigitsWithin32Bits) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"512", 512},
      {"+512", 512},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"00000000001", std::nullopt},
      {"-512", std::nullopt},
      {" 512", std::nullopt},
      {"512 ", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"++1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u32_setting(c.text), c.value) << c.text.value_or("(none)");
}

TEST(CaptureConfig, BufferFrames) {
  struct Case {
    const char* what;
    std::uint32_t rate;
    std::string device;
    CaptureEnv env;
    std::uint32_t frames;
  };
  auto period = [](const char* v) { return CaptureEnv{{}, v, {}, {}}; };
  auto latency = [](const char* v) { return CaptureEnv{{}, {}, v, {}}; };
  const Case cases[] = {
      {"48 kHz", 48000, "pulse", {}, 480},
      {"16 kHz", 16000, "pulse", {}, 256},
      {"8 kHz", 8000, "pulse", {}, 256},
      {"HiFiBerry", 48000, "snd_rpi_hifiberry_dacplusadc", {}, 960},
      {"HiFiBerry DAC+ ADC", 48000, "HiFiBerry DAC+ ADC", {}, 960},
      {"period 64", 48000, "pulse", period("64"), 128},
      {"period 100000", 48000, "pulse", period("100000"), 24000},
      {"period +512", 48000, "pulse", period("+512"), 512},
      {"period -512 ignored", 48000, "pulse", period("-512"), 480},
      {"period ' 512' ignored", 48000, "pulse", period(" 512"), 480},
      {"latency 20 ms", 48000, "pulse", latency("20"), 960},
      {"latency 0", 48000, "pulse", latency("0"), 128},
      {"latency beyond 32 bits of frames", 48000, "pulse", latency("4294967295"), 24000},
      {"period beats latency", 48000, "pulse", CaptureEnv{{}, "300", "20", {}}, 300},
      {"period beats HiFiBerry", 48000, "hifiberry", period("512"), 512},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_buffer_frames(c.rate, c.device, c.env), c.frames) << c.what;
}

TEST(CaptureConfig, FormatChoice) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<SupportedInputConfig> configs;
    std::optional<InputConfig> fallback;
    std::optional<std::string> prefer_32bit;
    std::optional<InputConfig> chosen;
    const char* line;
  };
  const SupportedInputConfig i16_8_48{SampleFormat::I16, 8000, 48000, 2};
  const SupportedInputConfig f32_44_96{SampleFormat::F32, 44100, 96000, 2};
  const SupportedInputConfig i32_48{SampleFormat::I32, 48000, 48000, 2};
  const SupportedInputConfig u16_48{SampleFormat::U16, 48000, 48000, 1};
  const SupportedInputConfig i8_48{SampleFormat::I8, 8000, 96000, 1};
  const SupportedInputConfig f32_44{SampleFormat::F32, 44100, 44100, 2};
  const InputConfig default_44{SampleFormat::F32, 44100, 2};
  const Case cases[] = {
      {"I16 before F32",
       "mic",
       {f32_44_96, i16_8_48},
       {},
       {},
       InputConfig{SampleFormat::I16, 48000, 2},
       "pick_input_config: selecting I16@48k"},
      {"32-bit preferred by TRUE",
       "mic",
       {i16_8_48, i32_48},
       {},
       "TRUE",
       InputConfig{SampleFormat::I32, 48000, 2},
       "pick_input_config: selecting I32@48k (hifiberry/env preference)"},
      {"32-bit preferred by 1",
       "mic",
       {i16_8_48, i32_48},
       {},
       "1",
       InputConfig{SampleFormat::I32, 48000, 2},
       "selecting I32@48k"},
      {"yes is no preference",
       "mic",
       {i16_8_48, i32_48},
       {},
       "yes",
       InputConfig{SampleFormat::I16, 48000, 2},
       "selecting I16@48k"},
      {"HiFiBerry prefers I32",
       "HiFiBerry DAC+ ADC",
       {i16_8_48, i32_48},
       {},
       {},
       InputConfig{SampleFormat::I32, 48000, 2},
       "selecting I32@48k"},
      {"F32 before U16",
       "mic",
       {u16_48, f32_44_96},
       {},
       {},
       InputConfig{SampleFormat::F32, 48000, 2},
       "selecting F32@48k"},
      {"U16", "mic", {i8_48, u16_48}, {}, {}, InputConfig{SampleFormat::U16, 48000, 1}, "selecting U16@48k"},
      {"any format at 48 kHz",
       "mic",
       {i8_48},
       {},
       {},
       InputConfig{SampleFormat::I8, 48000, 1},
       "selecting arbitrary format that supports 48k: I8"},
      {"only 44.1 kHz: the default configuration",
       "mic",
       {f32_44},
       default_44,
       {},
       default_44,
       "pick_input_config: falling back to default_input_config"},
      {"nothing at all", "mic", {f32_44}, {}, {}, std::nullopt, "No supported audio input configuration"},
  };
  for (const auto& c : cases) {
    FakeAudioHost host({FakeDevice{c.name, c.configs, c.fallback}}, 0);
    CaptureEnv env{c.prefer_32bit, {}, {}, {}};
    const auto mark = recorded_log().mark();
    auto chosen = pick_input_config(host, CaptureDevice{0, true, c.name}, env);
    EXPECT_EQ(chosen, c.chosen) << c.what;
    EXPECT_EQ(recorded_log().count(c.line, mark), 1u) << c.what;
  }
}

TEST(CaptureConfig, UnreadableConfigurationsFallBackWithoutTheFallbackLine) {
  FakeDevice d{"mic", std::unexpected(tl::audio_io::AudioIoError::backend("gone")),
               InputConfig{SampleFormat::F32, 44100, 1}};
  FakeAudioHost host({d}, 0);
  const auto mark = recorded_log().mark();
  auto chosen = pick_input_config(host, CaptureDevice{0, true, "mic"}, {});
  EXPECT_EQ(chosen, (InputConfig{SampleFormat::F32, 44100, 1}));
  EXPECT_EQ(recorded_log().count("Failed to query supported input configs: BackendSpecific(\"gone\")", mark), 1u);
  EXPECT_EQ(recorded_log().count("falling back", mark), 0u);
}

TEST(CaptureConfig, PublishRefusals) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    bool mono;
    std::optional<std::string> reason;
  };
  const std::string rate_text = "Input sample rate must support whole 10ms frames (prefer 48000 Hz)";
  const std::string opus_text = "Opus supports mono or stereo; enable Force Mono for a multichannel input";
  const Case cases[] = {
      {48000, 2, true, std::nullopt}, {44100, 2, false, std::nullopt},
      {8000, 1, true, std::nullopt},  {96000, 2, false, std::nullopt},
      {22050, 1, true, rate_text},    {7900, 1, true, rate_text},
      {96100, 1, true, rate_text},    {48000, 0, true, "Input device has no audio channels"},
      {48000, 4, true, std::nullopt}, {48000, 4, false, opus_text},
  };
  for (const auto& c : cases)
    EXPECT_EQ(publish_refusal(c.rate, c.channels, c.mono), c.reason) << c.rate << "/" << c.channels;
}

TEST(CaptureConfig, DeviceResolution) {
  const SupportedInputConfig cfg{SampleFormat::I16, 48000, 48000, 1};
  std::vector<FakeDevice> devices{
      FakeDevice{"Built-in", {{cfg}}, {}},   FakeDevice{"USB Mic", {}, {}},  // no configuration: not a capture device
      FakeDevice{std::nullopt, {{cfg}}, {}}, FakeDevice{"usb mic", {{cfg}}, {}}, FakeDevice{"USB Mic", {{cfg}}, {}},
  };
  FakeAudioHost host(devices, 0);
  struct Case {
    std::optional<std::string> preference;
    std::optional<tl::audio_io::DeviceId> id;
    bool is_default;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, 0, true, nullptr},
      {"USB Mic", 4, false, nullptr},  // the first of that name that can capture
      {"usb mic", 3, false, nullptr},  // case matters
      {"Missing", std::nullopt, false, "No input device available (named)"},
  };
  for (const auto& c : cases) {
    const auto mark = recorded_log().mark();
    auto d = resolve_capture_device(host, c.preference);
    ASSERT_EQ(d.has_value(), c.id.has_value()) << c.preference.value_or("(default)");
    if (d) {
      EXPECT_EQ(d->id, *c.id);
      EXPECT_EQ(d->is_default, c.is_default);
    } else {
      EXPECT_EQ(recorded_log().count(c.error, mark), 1u);
    }
  }
  FakeAudioHost none({}, std::nullopt);
  const auto mark = recorded_log().mark();
  EXPECT_FALSE(resolve_capture_device(none, std::nullopt).has_value());
  EXPECT_EQ(recorded_log().count("src_core::managers::livekit No input device available (default)", mark), 1u);
  none.set_list_error(tl::audio_io::AudioIoError::backend("x"));
  EXPECT_FALSE(resolve_capture_device(none, "Built-in").has_value());
}

}  // namespace
