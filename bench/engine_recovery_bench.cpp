// Measures recovery from dropped signalling connections: connect, publish a
// microphone track, then drop the signalling socket DROPS times in a row; per
// drop, the time until the test SFU hears the republished track again. A
// stand-in for the room client answers the reconnection events and publishes
// again once a restart is done.
//
//   engine_recovery_bench DROPS

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/async/one_shot.hpp"
#include "platform/async/run_on.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"
#include "platform/signal/sfu_process.hpp"
#include "room/engine/rtc_engine.hpp"
#include "support/runtime_thread.hpp"
#include "support/tone_feeder.hpp"

namespace asio = boost::asio;
using namespace std::chrono;
using namespace tl::engine;

namespace {

const std::string kToken = "bench-token";

struct Microphone {
  std::shared_ptr<tl::rtc::AudioSource> source = tl::rtc::AudioSource::create(48000, 1);
  tl::test::ToneFeeder feeder{source, 440};
};

// Adds a new track of the microphone to the session and asks the server to
// publish it.
asio::awaitable<void> publish(std::shared_ptr<RtcEngine> engine, Microphone* mic) {
  auto guard = co_await engine->session();
  if (!guard) co_return;
  auto session = guard->session;
  guard->reconnect_hold.unlock();
  auto factory = LkRuntime::instance()->pc_factory();
  if (!factory) co_return;
  auto track = (*factory)->create_audio_track(tl::rtc::create_random_uuid(), mic->source);
  tl::rtc::RtpTransceiverInit init;
  init.direction = tl::rtc::RtpTransceiverDirection::SendOnly;
  init.stream_ids = {"bench"};
  (void)session->publisher()->peer_connection()->add_transceiver(track, init);
  auto slot = RtcSession::TrackInfoSlot::create();
  co_await tl::async::call_on(engine->strand(),
                              [&] { session->add_pending_track(track->id(), std::move(slot.first)); });
  livekit::SignalRequest add;
  add.mutable_add_track()->set_cid(track->id());
  add.mutable_add_track()->set_type(livekit::AUDIO);
  add.mutable_add_track()->set_source(livekit::MICROPHONE);
  co_await engine->send_request(std::move(add));
  engine->publisher_negotiation_needed();
}

// The room client's part: answers every reconnection event; publishes again
// after a restart.
asio::awaitable<void> room_task(std::shared_ptr<RtcEngine> engine, tl::async::Queue<EngineEvent>::Receiver events,
                                tl::async::TaskGroup* group, Microphone* mic) {
  while (auto e = co_await events.recv()) {
    std::visit(
        [](auto& v) {
          if constexpr (requires { v.tx; }) (void)v.tx.send(std::monostate{});
        },
        *e);
    if (std::holds_alternative<events::Restarted>(*e)) group->spawn("republish", publish(engine, mic));
    if (std::holds_alternative<events::Disconnected>(*e)) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int drops = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  tl::test::RuntimeThread rt;
  int status = 0;
  {
    tl::test::SfuProcess sfu(kToken);
    EngineOptions options;
    options.rtc_config.ice_local_addresses = {"127.0.0.1"};
    auto connected = rt.run(RtcEngine::connect(sfu.url(), kToken, options));
    if (!connected) {
      std::fprintf(stderr, "connect failed: %s\n", connected.error().text().c_str());
      status = 1;
    } else {
      auto engine = connected->engine;
      Microphone mic;
      tl::async::TaskGroup room(rt.executor());
      room.spawn("room_task", room_task(engine, std::move(connected->events), &room, &mic));
      rt.run(publish(engine, &mic));
      if (sfu.wait_event("first_audio", seconds(20)).is_null()) {
        std::fprintf(stderr, "no audio before the first drop\n");
        status = 1;
      }
      std::vector<double> times;
      for (int i = 0; i < drops && status == 0; ++i) {
        auto mark = sfu.mark();
        auto t0 = steady_clock::now();
        sfu.command({{"cmd", "drop"}});
        auto heard = sfu.wait_event("first_audio", seconds(30), mark);
        if (heard.is_null()) {
          std::fprintf(stderr, "drop %d: no audio within 30 s\n", i + 1);
          continue;
        }
        times.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      }
      rt.run(engine->close(DisconnectReason::ClientInitiated));
      rt.run(room.close(seconds(5)));
      std::sort(times.begin(), times.end());
      if (!times.empty()) {
        double median =
            times.size() % 2 ? times[times.size() / 2] : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
        std::printf("recovered %zu/%d drops: drop -> first audio median %.0f ms, max %.0f ms\n", times.size(), drops,
                    median, times.back());
      } else {
        std::printf("recovered 0/%d drops\n", drops);
      }
      if (static_cast<int>(times.size()) != drops) status = 1;
    }
  }
  return status;
}
