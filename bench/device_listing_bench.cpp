// Memory kept per microphone listing: one process lists the input devices
// LISTINGS times, as `audio-devices`, the command server and every capture
// start do (the device list rebuilt, which opens every ALSA plugin device,
// then each device's name and formats read), beside the PulseAudio fixture
// and the plugin devices of the system's ALSA configuration. Reports the heap
// in use (after malloc_trim) after the 10th listing and after the last, and
// the growth per listing between them.
//
//   bench/device_listing [LISTINGS]

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "audio/audio_manager.hpp"
#include "core/config/config_manager.hpp"
#include "platform/audio_io/port_audio_host.hpp"
#include "support/pulse_fixture.hpp"

// bench/heap_probe.cpp, linked in: the heap in use after malloc_trim, in bytes.
extern "C" long tl_heap_in_use();

namespace {

long heap_in_use_kib() { return tl_heap_in_use() / 1024; }

}  // namespace

int main(int argc, char** argv) {
  const int listings = argc > 1 ? std::atoi(argv[1]) : 100;
  if (listings < 11) {
    std::fprintf(stderr, "at least 11 listings\n");
    return 2;
  }
  // First: ALSA reads its configuration once per process.
  tl::test::PulseFixture pulse;
  const auto dir = std::filesystem::temp_directory_path() / ("tl-listing-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto config = tl::core::ConfigManager::create(dir / "config.json");
  if (!config) {
    std::fprintf(stderr, "config: %s\n", config.error().message().c_str());
    return 1;
  }
  tl::audio::AudioManager manager(*config, tl::audio_io::make_port_audio_host());
  long at_ten = 0;
  std::size_t devices = 0;
  for (int i = 1; i <= listings; ++i) {
    devices = tl::audio::list_audio_devices(manager).size();
    if (i == 10) at_ten = heap_in_use_kib();
  }
  const long at_end = heap_in_use_kib();
  std::printf("%zu input devices listed each time\n", devices);
  std::printf("heap in use: %ld kB after listing 10, %ld kB after listing %d\n", at_ten, at_end, listings);
  std::printf("growth: %.2f kB per listing (target: at most 1 kB)\n", double(at_end - at_ten) / (listings - 10));
  std::filesystem::remove_all(dir);
  return 0;
}
