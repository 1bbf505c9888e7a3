// Measures our WebRTC layer publishing to Google's WebRTC (the Node peer) on
// loopback: offer-to-connected and offer-to-first-audio-at-the-peer over
// several runs, then CPU and peak RSS of this process over a publishing period.
//
//   rtc_publish_bench latency RUNS
//   rtc_publish_bench load SECONDS

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "../tests/platform/rtc/session_fixture.hpp"

using namespace tl::rtc;
using namespace std::chrono;

namespace {

struct Publishing {
  std::unique_ptr<tl::test::Wired> wired;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::shared_ptr<AudioSource> source;
  std::unique_ptr<tl::test::ToneFeeder> feeder;
  double connected_ms = -1, audio_ms = -1;
};

Publishing publish(PeerConnectionFactory& factory) {
  Publishing p;
  p.wired = std::make_unique<tl::test::Wired>(factory, RtcConfiguration{});
  auto& pc = p.wired->pc();
  DataChannelInit unordered;
  unordered.ordered = false;
  unordered.max_retransmits = 0;
  p.channels.push_back(pc.create_data_channel("_reliable", {}).value());
  p.channels.push_back(pc.create_data_channel("_lossy", unordered).value());
  p.channels.push_back(pc.create_data_channel("_data_track", unordered).value());
  p.source = AudioSource::create(48000, 1);
  auto track = factory.create_audio_track(create_random_uuid(), p.source);
  RtpTransceiverInit init;
  init.direction = RtpTransceiverDirection::SendOnly;
  init.send_encodings = {{48000}};
  (void)pc.add_transceiver(track, init);
  // 20 ms frames, as the agent's frame pump hands them over.
  p.feeder = std::make_unique<tl::test::ToneFeeder>(p.source, 440, 20);
  auto t0 = steady_clock::now();
  if (!p.wired->negotiate_our_offer()) return p;
  if (p.wired->wait_connected(seconds(10)))
    p.connected_ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  if (p.wired->peer().wait_event("first_audio", seconds(5)))
    p.audio_ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  return p;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long status_kb(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "latency";
  int n = argc > 2 ? std::atoi(argv[2]) : (mode == "load" ? 30 : 10);
  bool isolated = tl::test::enter_loopback_namespace();
  auto factory = PeerConnectionFactory::create();
  if (!factory) {
    std::cerr << factory.error().full() << "\n";
    return 1;
  }
  std::cout << "loopback namespace: " << (isolated ? "yes" : "no (ICE restricted to 127.0.0.1)") << "\n";
  if (mode == "latency") {
    std::vector<double> connected, audio;
    for (int i = 0; i < n; ++i) {
      auto p = publish(**factory);
      std::printf("run %2d: offer->connected %7.1f ms, offer->first audio at peer %7.1f ms\n", i + 1, p.connected_ms,
                  p.audio_ms);
      if (p.connected_ms >= 0) connected.push_back(p.connected_ms);
      if (p.audio_ms >= 0) audio.push_back(p.audio_ms);
    }
    std::printf("median offer->connected: %.1f ms over %zu runs\n", median(connected), connected.size());
    std::printf("median offer->first decoded audio at peer: %.1f ms over %zu runs\n", median(audio), audio.size());
    return connected.size() == std::size_t(n) ? 0 : 2;
  }
  auto p = publish(**factory);
  if (p.audio_ms < 0) {
    std::cerr << "no audio reached the peer\n";
    return 2;
  }
  const auto states_before = p.wired->states().snapshot().size();
  double c0 = cpu_seconds();
  auto w0 = steady_clock::now();
  std::this_thread::sleep_for(seconds(n));
  double cpu = cpu_seconds() - c0;
  double wall = duration<double>(steady_clock::now() - w0).count();
  p.wired->peer().send({{"cmd", "measure"}, {"ms", 500}});
  auto audio = p.wired->peer().wait_event("audio", seconds(5));
  std::printf(
      "publishing %d s: CPU %.2f %% of one core, RSS %.1f MB, peak RSS %.1f MB, threads %ld, peer hears %.1f Hz\n", n,
      100.0 * cpu / wall, status_kb("VmRSS") / 1024.0, status_kb("VmHWM") / 1024.0, status_kb("Threads"),
      audio ? (*audio)["freq"].get<double>() : 0.0);
  // The ICE checks must never fail a connection whose peer answers them.
  std::string changes;
  auto states = p.wired->states().snapshot();
  for (auto i = states_before; i < states.size(); ++i)
    changes += std::string(changes.empty() ? "" : ", ") + std::string(name(states[i]));
  std::printf("connection state changes while publishing: %s\n", changes.empty() ? "none" : changes.c_str());
  return changes.empty() ? 0 : 3;
}
