// Measures RtcEngine::connect, then publishing a microphone track, until the
// test SFU hears the first non-silent audio; with the server's fast publish
// on (the publisher is negotiated at the join) and off.
//
//   engine_connect_bench RUNS

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/async/one_shot.hpp"
#include "platform/async/run_on.hpp"
#include "platform/async/runtime.hpp"
#include "platform/signal/sfu_process.hpp"
#include "room/engine/rtc_engine.hpp"
#include "support/runtime_thread.hpp"
#include "support/tone_feeder.hpp"

namespace asio = boost::asio;
using namespace std::chrono;
using namespace tl::engine;

namespace {

const std::string kToken = "bench-token";

// Milliseconds from connect to the SFU's first audio; negative on failure.
double one_run(tl::test::RuntimeThread& rt, tl::test::SfuProcess& sfu) {
  EngineOptions options;
  options.rtc_config.ice_local_addresses = {"127.0.0.1"};
  auto mark = sfu.mark();
  auto t0 = steady_clock::now();
  auto connected = rt.run(RtcEngine::connect(sfu.url(), kToken, options));
  if (!connected) {
    std::fprintf(stderr, "connect failed: %s\n", connected.error().text().c_str());
    return -1;
  }
  auto engine = connected->engine;
  auto guard = rt.run(engine->session());
  auto session = guard->session;
  guard->reconnect_hold.unlock();
  auto factory = LkRuntime::instance()->pc_factory();
  auto source = tl::rtc::AudioSource::create(48000, 1);
  auto track = (*factory)->create_audio_track(tl::rtc::create_random_uuid(), source);
  tl::rtc::RtpTransceiverInit init;
  init.direction = tl::rtc::RtpTransceiverDirection::SendOnly;
  init.stream_ids = {"bench"};
  (void)session->publisher()->peer_connection()->add_transceiver(track, init);
  tl::test::ToneFeeder feeder(source, 440);
  auto slot = RtcSession::TrackInfoSlot::create();
  rt.run(tl::async::call_on(engine->strand(), [&] { session->add_pending_track(track->id(), std::move(slot.first)); }));
  livekit::SignalRequest add;
  add.mutable_add_track()->set_cid(track->id());
  add.mutable_add_track()->set_type(livekit::AUDIO);
  add.mutable_add_track()->set_source(livekit::MICROPHONE);
  rt.run(engine->send_request(std::move(add)));
  engine->publisher_negotiation_needed();
  auto heard = sfu.wait_event("first_audio", seconds(15), mark);
  double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  rt.run(engine->close(DisconnectReason::ClientInitiated));
  return heard.is_null() ? -1 : ms;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  tl::test::RuntimeThread rt;
  int status = 0;
  for (bool fast : {true, false}) {
    tl::test::SfuProcess sfu(kToken, {{"fast_publish", fast}});
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      double ms = one_run(rt, sfu);
      if (ms < 0) {
        status = 1;
        continue;
      }
      times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    if (times.empty()) continue;
    double median =
        times.size() % 2 ? times[times.size() / 2] : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
    std::printf("fast_publish %s: connect -> first audio median %.0f ms, range %.0f-%.0f ms (%zu runs)\n",
                fast ? "on " : "off", median, times.front(), times.back(), times.size());
  }
  return status;
}
