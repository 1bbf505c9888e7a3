// PortAudio over ALSA's pulse plugin, against a private PulseAudio server,
// and over ALSA's own plugin devices.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "base/log_targets.hpp"
#include "platform/audio_io/port_audio_host.hpp"
#include "support/file_text.hpp"
#include "support/log_capture.hpp"
#include "support/plugin_microphones.hpp"
#include "support/pulse_fixture.hpp"
#include "support/stderr_redirect.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tl::audio_io;
using tl::test::PulseFixture;

// What a stream's callbacks saw, awaited with a bound.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::size_t buffers = 0;
  std::set<std::size_t> sizes;
  float peak = 0;
  std::vector<std::string> errors;

  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock g(m);
    return cv.wait_for(g, limit, [&] { return pred(*this); });
  }
};

DataCallback f32_into(Seen& seen) {
  return std::function<void(std::span<const float>)>([&seen](std::span<const float> s) {
    std::lock_guard g(seen.m);
    ++seen.buffers;
    seen.sizes.insert(s.size());
    for (float v : s) seen.peak = std::max(seen.peak, std::abs(v));
    seen.cv.notify_all();
  });
}

ErrorCallback errors_into(Seen& seen) {
  return [&seen](const AudioIoError& e) {
    std::lock_guard g(seen.m);
    seen.errors.push_back(e.debug());
    seen.cv.notify_all();
  };
}

std::optional<DeviceId> find(AudioHost& host, const std::string& name) {
  auto devices = host.input_devices();
  if (!devices) return std::nullopt;
  for (DeviceId d : *devices) {
    if (host.device_name(d) == name) return d;
  }
  return std::nullopt;
}

TEST(PortAudioHost, ListsTheServersDevicesWithProbedConfigurations) {
  PulseFixture pulse;
  auto host = make_port_audio_host();
  auto devices = host->input_devices();
  ASSERT_TRUE(devices) << devices.error().debug();
  std::set<std::string> names;
  for (DeviceId d : *devices) names.insert(host->device_name(d).value_or("?"));
  for (const char* n : {"test_tone", "test_fifo", "pulse", "default"}) EXPECT_TRUE(names.count(n)) << n;

  auto def = host->default_input_device();
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(host->device_name(*def), "default");

  auto tone = find(*host, "test_tone");
  ASSERT_TRUE(tone);
  auto configs = host->supported_input_configs(*tone);
  ASSERT_TRUE(configs) << configs.error().debug();
  // The plugin claims dozens of channels; capture asks for at most two.
  const SupportedInputConfig i16_48k{SampleFormat::I16, 48000, 48000, 2};
  EXPECT_NE(std::find(configs->begin(), configs->end(), i16_48k), configs->end());
  for (const auto& c : *configs) EXPECT_EQ(c.channels, 2);
  auto fallback = host->default_input_config(*tone);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->format, SampleFormat::F32);
  EXPECT_EQ(fallback->channels, 2);
}

std::set<std::string> names(AudioHost& host) {
  std::set<std::string> out;
  if (auto devices = host.input_devices()) {
    for (DeviceId d : *devices) out.insert(host.device_name(d).value_or("?"));
  }
  return out;
}

void add_pcm(const PulseFixture& pulse, const std::string& name) {
  std::ofstream conf(pulse.dir() + "/asound.conf", std::ios::app);
  conf << "pcm." << name << " { type pulse; device \"tone440\" }\n";
}

// PortAudio freezes its device list when it starts; listing starts it again
// while no stream is open, so a device that appeared shows up.
// Lookups answer from one list until it is looked at again; a refresh sees
// new devices while no stream is open.
TEST(PortAudioHost, RefreshSeesNewDevicesWhileNoStreamIsOpen) {
  PulseFixture pulse;
  auto host = make_port_audio_host();
  EXPECT_FALSE(names(*host).count("test_late"));
  add_pcm(pulse, "test_late");
  EXPECT_FALSE(names(*host).count("test_late"));
  ASSERT_TRUE(host->refresh_devices());
  EXPECT_TRUE(names(*host).count("test_late"));

  auto tone = find(*host, "test_tone");
  ASSERT_TRUE(tone);
  Seen seen;
  auto stream = host->build_input_stream(*tone, StreamConfig{1, 48000, 960}, f32_into(seen), errors_into(seen));
  ASSERT_TRUE(stream);
  add_pcm(pulse, "test_later");
  ASSERT_TRUE(host->refresh_devices());
  EXPECT_FALSE(names(*host).count("test_later"));  // frozen while a stream is open
  stream->reset();
  ASSERT_TRUE(host->refresh_devices());
  EXPECT_TRUE(names(*host).count("test_later"));
}

TEST(PortAudioHost, CapturesWithTheFixedBufferAndRefusesUnsigned16) {
  PulseFixture pulse;
  auto host = make_port_audio_host();
  auto tone = find(*host, "test_tone");
  ASSERT_TRUE(tone);
  Seen seen;
  auto stream = host->build_input_stream(*tone, StreamConfig{1, 48000, 960}, f32_into(seen), errors_into(seen));
  ASSERT_TRUE(stream) << stream.error().debug();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(seen.wait([](Seen& s) { return s.buffers >= 20; }));
  stream->reset();
  std::lock_guard g(seen.m);
  EXPECT_EQ(seen.sizes, (std::set<std::size_t>{960}));
  EXPECT_GT(seen.peak, 0.05f);
  EXPECT_TRUE(seen.errors.empty());

  auto u16 = host->build_input_stream(
      *tone, StreamConfig{1, 48000, 960},
      std::function<void(std::span<const std::uint16_t>)>([](std::span<const std::uint16_t>) {}), {});
  ASSERT_FALSE(u16);
  EXPECT_EQ(u16.error().kind(), AudioIoError::Kind::stream_config_not_supported);
}

// PortAudio reports neither a dead server nor a source that went quiet; the
// watchdog does, once per stream, and the stream is still dropped at once.
TEST(PortAudioHost, WatchdogReportsAKilledServer) {
  PulseFixture pulse;
  auto host = make_port_audio_host(WatchdogTiming{200ms, 3, 200ms, 20ms});
  auto tone = find(*host, "test_tone");
  ASSERT_TRUE(tone);
  Seen seen;
  auto stream = host->build_input_stream(*tone, StreamConfig{2, 48000, 480}, f32_into(seen), errors_into(seen));
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(seen.wait([](Seen& s) { return s.buffers >= 5; }));
  pulse.kill_server();
  ASSERT_TRUE(seen.wait([](Seen& s) { return !s.errors.empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  stream->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  std::lock_guard g(seen.m);
  EXPECT_EQ(seen.errors.size(), 1u);
  EXPECT_NE(seen.errors[0].find("DeviceNotAvailable"), std::string::npos);
}

TEST(PortAudioHost, WatchdogReportsASourceThatDeliversNothing) {
  PulseFixture pulse;
  ASSERT_TRUE(pulse.load_pipe_source());
  auto host = make_port_audio_host(WatchdogTiming{300ms, 3, 300ms, 20ms});
  auto fifo = find(*host, "test_fifo");
  ASSERT_TRUE(fifo);
  Seen seen;
  auto stream = host->build_input_stream(*fifo, StreamConfig{1, 48000, 480}, f32_into(seen), errors_into(seen));
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->play());
  // No writer: no data. The report comes after the silence limit.
  ASSERT_TRUE(seen.wait([](Seen& s) { return !s.errors.empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  stream->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  std::lock_guard g(seen.m);
  EXPECT_NE(seen.errors[0].find("no audio for 300 ms"), std::string::npos) << seen.errors[0];
}

DataCallback i16_into(Seen& seen) {
  return std::function<void(std::span<const std::int16_t>)>([&seen](std::span<const std::int16_t> s) {
    std::lock_guard g(seen.m);
    ++seen.buffers;
    seen.sizes.insert(s.size());
    seen.cv.notify_all();
  });
}

// Every input device ALSA's plugins make is offered, a capture filter such as
// the Speex denoiser among them, and a stream opens on it. What the probes of
// the other plugins have to say (missing cards, no JACK server) goes to the
// debug log; the JACK plugin's warning about a client name it had to cut,
// which it prints itself for a program name this long, does not come at all.
TEST(PortAudioHost, OffersEveryPluginDeviceAndKeepsTheProbesOffStderr) {
  tl::test::TempDir home("tl-alsa-home");
  // A device that cannot open, so the ALSA lines are certain.
  tl::test::write_plugin_microphones(home.path(), "pcm.missing_card { type hw; card \"no_such_card\" }\n");
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("ALSA_CONFIG_PATH");
  static char long_program_name[] = "a-program-name-of-thirty-characters";
  program_invocation_short_name = long_program_name;
  auto& log = tl::test::LogCapture::installed();
  const std::size_t mark = log.mark();

  const auto err_path = home.path() / "stderr.txt";
  std::optional<DeviceId> denoise;
  std::optional<DeviceId> plain;
  IoResult<std::vector<SupportedInputConfig>> configs = std::unexpected(AudioIoError::backend("not asked"));
  auto host = make_port_audio_host();
  {
    int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    tl::test::StderrRedirect redirect(fd);
    ::close(fd);
    denoise = find(*host, "denoise_mic");
    plain = find(*host, "plain_null");
    if (denoise) configs = host->supported_input_configs(*denoise);
  }
  const std::string err = tl::test::slurp(err_path);
  EXPECT_EQ(err.find("snd_pcm_jack_open"), std::string::npos) << err;
  EXPECT_EQ(err.find("ALSA lib"), std::string::npos) << err;
  EXPECT_EQ(err.find("jack server"), std::string::npos) << err;
  bool alsa_logged = false;
  for (const auto& r : log.of(tl::log::target::core_audio_capture, mark))
    alsa_logged |= r.level == tl::log::Level::debug && r.message.find("no_such_card") != std::string::npos;
  EXPECT_TRUE(alsa_logged);

  ASSERT_TRUE(denoise) << "denoise_mic is not listed";
  EXPECT_TRUE(plain);
  ASSERT_TRUE(configs) << configs.error().debug();
  const SupportedInputConfig mono_i16_48k{SampleFormat::I16, 48000, 48000, 1};
  EXPECT_NE(std::find(configs->begin(), configs->end(), mono_i16_48k), configs->end());
  Seen seen;
  auto stream = host->build_input_stream(*denoise, StreamConfig{1, 48000, 480}, i16_into(seen), errors_into(seen));
  ASSERT_TRUE(stream) << stream.error().debug();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(seen.wait([](Seen& s) { return s.buffers >= 3; }));
  stream->reset();
  std::lock_guard g(seen.m);
  EXPECT_EQ(seen.sizes, (std::set<std::size_t>{480}));
  EXPECT_TRUE(seen.errors.empty());
}

}  // namespace
