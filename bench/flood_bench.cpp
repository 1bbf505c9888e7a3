// What floods from outside cost the agent, measured in-process on loopback:
// peak and final resident memory (VmRSS, sampled every 20 ms), peak open
// descriptors, concurrent backend requests (at the fake backend) and the
// delay a real request or event sees behind the flood.
//
//   flood_bench events      5,000 "agentDidUpdate" (backend answering in
//                           20 ms), then an "eventDidStart"
//   flood_bench events-hang 5,000 "avDidUpdate" with "/avs" never answering
//   flood_bench command     10 stalled clients, then 3,000 idle ones, each
//                           ahead of one real request
//   flood_bench streams     100,000 stream headers from one sender, then
//                           chunks on the last stream
//   flood_bench join        20,000 ParticipantUpdates during a join (test SFU)
//   flood_bench close       a room closed with 2,000 remote participants
//                           holding two tracks each
//   flood_bench silent      an Engine silent after a binary header while the
//                           agent sends every 250 ms (pings 5 s + 5 s)

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_controller.hpp"
#include "audio/audio_manager.hpp"
#include "daemon/command_server.hpp"
#include "daemon/engine_link_rig.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/spawn.hpp"
#include "platform/signal/sfu_process.hpp"
#include "platform/socketio/client.hpp"
#include "proc_stats.hpp"
#include "room/client/incoming_streams.hpp"
#include "room/client/room.hpp"
#include "support/agent_home.hpp"
#include "support/fake_audio_host.hpp"
#include "support/ipc_peer.hpp"
#include "support/runtime_thread.hpp"
#include "support/temp_dir.hpp"

using nlohmann::json;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

long status_kb(const char* key) { return tl::bench::proc_kib(::getpid(), "status", key); }

long open_fds() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Samples memory and descriptors until destroyed.
class Sampler {
 public:
  Sampler() : start_rss_(status_kb("VmRSS")), start_fds_(open_fds()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_rss_ = std::max(peak_rss_.load(), status_kb("VmRSS"));
        peak_fds_ = std::max(peak_fds_.load(), open_fds());
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Sampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void report(const char* what) {
    std::printf("%s: RSS start %.1f MB, peak %.1f MB, now %.1f MB; descriptors start %ld, peak %ld, now %ld\n", what,
                start_rss_ / 1024.0, peak_rss_ / 1024.0, status_kb("VmRSS") / 1024.0, start_fds_, peak_fds_.load(),
                open_fds());
  }

 private:
  long start_rss_;
  long start_fds_;
  std::atomic<long> peak_rss_{0};
  std::atomic<long> peak_fds_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

json route(const std::string& method, const std::string& path, json answer) {
  return {{"method", method}, {"path", path}, {"responses", json::array({std::move(answer)})}};
}

json link_routes(json avs) {
  json agent = {{"id", "agent-1"},
                {"tenant", {{"id", "t1"}, {"name", "Tenant"}}},
                {"isAudioEnabled", true},
                {"avChannel", {{"id", "ch-1"}, {"name", "Channel"}}}};
  json token = {{"accessToken", "lk-token"}, {"livekitUrl", "wss://lk.example"}};
  return {{"routes", json::array({route("GET", "/agent", {{"json", agent}, {"delayMs", 20}}),
                                  route("GET", "/avs", std::move(avs)),
                                  route("POST", "/agent/session-token", {{"json", token}})})}};
}

int peak_requests(tl::test::FakeBackend& b) {
  int peak = 0;
  for (const auto& r : b.requests()) peak = std::max(peak, r.open_on_arrival);
  return peak;
}

int events(bool hang) {
  tl::daemon::testing::EngineLinkRig rig(
      link_routes(hang ? json{{"hang", true}} : json{{"json", {{"avs", json::array()}}}, {"delayMs", 20}}));
  if (!rig.connect()) return 1;
  while (rig.next_command(500ms)) {}
  Sampler s;
  const char* name = hang ? "avDidUpdate" : "agentDidUpdate";
  rig.engine().engine_command(
      {{"cmd", "emit"}, {"event", name}, {"args", json::array({{{"id", "x"}}})}, {"times", 5000}});
  // Settled: no request for two seconds (at most 60 s).
  std::size_t seen = 0;
  auto quiet_since = steady_clock::now();
  for (auto end = steady_clock::now() + 60s; steady_clock::now() < end && steady_clock::now() - quiet_since < 2s;) {
    while (rig.next_command(10ms)) {}
    std::size_t now = rig.engine().requests().size();
    if (now != seen) quiet_since = steady_clock::now(), seen = now;
  }
  if (!hang) {
    json event = {{"eventId", "e1"}, {"sourceAVChannelId", "ch-1"}};
    auto sent = steady_clock::now();
    rig.engine().engine_command({{"cmd", "emit"}, {"event", "eventDidStart"}, {"args", json::array({event})}});
    for (auto end = sent + 60s; steady_clock::now() < end;) {
      auto c = rig.next_command(1s);
      if (c && std::holds_alternative<tl::audio::LiveKitCommand::StartStream>(c->value)) {
        std::printf("eventDidStart after the flood: StartStream in %.0f ms\n",
                    duration<double, std::milli>(steady_clock::now() - sent).count());
        break;
      }
    }
  }
  std::printf("%s x5000: %zu requests in all, at most %d at once\n", name, rig.engine().requests().size(),
              peak_requests(rig.engine()));
  s.report("during the flood");
  std::this_thread::sleep_for(5s);
  std::printf("5 s later: RSS %.1f MB, descriptors %ld\n", status_kb("VmRSS") / 1024.0, open_fds());
  return 0;
}

// Milliseconds until the real request is answered, or -1.
double real_request(const fs::path& socket) {
  auto start = steady_clock::now();
  int fd = tl::test::connect_unix(socket);
  if (fd < 0) return -1;
  std::string req = tl::test::frame(R"({"SetAudioDevice":"USB Mic"})");
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  bool answered = ::poll(&p, 1, 150000) > 0;
  char buf[256];
  answered = answered && ::read(fd, buf, sizeof buf) > 4;
  ::close(fd);
  return answered ? duration<double, std::milli>(steady_clock::now() - start).count() : -1;
}

int command() {
  tl::test::TempDir tmp("tl-flood");
  fs::path dir = tmp.path() / "a";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  auto lock = tl::daemon::DaemonLock::acquire(dir);
  auto rt = std::move(*tl::async::MultiThreadRuntime::build(2));
  auto config = std::move(*tl::core::ConfigManager::create(dir / "config.json"));
  auto [tx, rx] = tl::audio::LiveKitCommandQueue::create();
  auto controller = std::make_shared<tl::audio::AudioController>(tx, std::make_shared<tl::audio::LiveKitStatusCell>(),
                                                                 std::make_shared<tl::audio::AudioLevel>());
  auto audio = std::make_shared<tl::audio::AudioManager>(config, std::make_shared<tl::test::FakeAudioHost>());
  fs::path socket = dir / tl::daemon::kCommandSocketName;
  auto listener = tl::daemon::IpcListener::bind(rt->executor(), socket, *lock);
  auto task = tl::async::spawn(rt->executor(), tl::daemon::run_command_server(std::move(*listener), controller, audio),
                               "command");
  std::printf("alone: answered in %.1f ms\n", real_request(socket));
  const long base_fds = open_fds();
  for (int n : {10, 3000}) {
    Sampler s;
    std::vector<int> clients;
    for (int i = 0; i < n; ++i) {
      int fd = tl::test::connect_unix(socket);
      if (fd < 0) break;
      if (n == 10) (void)::send(fd, "\0\0", 2, MSG_NOSIGNAL);
      clients.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);
    double ms = real_request(socket);
    const long server_side = open_fds() - static_cast<long>(clients.size()) - base_fds;
    std::printf("behind %d %s clients (%zu connected): %s %.0f ms; the server holds %ld descriptors for them\n", n,
                n == 10 ? "stalled" : "idle", clients.size(), ms < 0 ? "NOT answered within 150 s," : "answered in", ms,
                server_side);
    s.report("  ");
    for (int fd : clients) ::close(fd);
    std::this_thread::sleep_for(2500ms);
  }
  task.abort();
  (void)rt->block_on(task.join());
  return 0;
}

int streams() {
  Sampler s;
  tl::room::IncomingStreamManager m;
  auto out = m.output();
  livekit::DataStream_Header h;
  h.set_topic("t");
  h.mutable_byte_header()->set_name("f");
  for (int i = 0; i < 100000; ++i) {
    h.set_stream_id("s" + std::to_string(i));
    m.handle_header(h, "mallory");
    // The room's stream task takes each reader at once; nobody reads it.
    while (auto r = out.try_recv()) {}
  }
  std::printf("100,000 headers from one sender: %zu streams open\n", m.open_streams());
  livekit::DataStream_Chunk c;
  c.set_stream_id("s99999");
  c.set_content("x");
  auto start = steady_clock::now();
  for (int i = 0; i < 2000; ++i) {
    m.handle_chunk(c, "mallory");
    if (auto r = out.try_recv()) {}
  }
  std::printf("a chunk on the newest stream: %.2f us\n",
              duration<double, std::micro>(steady_clock::now() - start).count() / 2000);
  s.report("streams");
  return 0;
}

tl::room::RoomOptions room_options() {
  tl::room::RoomOptions o;
  o.rtc_config.ice_local_addresses = {"127.0.0.1"};
  o.join_retries = 0;
  return o;
}

int join() {
  tl::test::RuntimeThread rt;
  tl::test::SfuProcess sfu("tok", {{"flood_after_join", {{"count", 20000}, {"participants", 50}}}, {"ice", false}});
  Sampler s;
  auto start = steady_clock::now();
  auto r = rt.run(tl::room::Room::connect(sfu.url(), "tok", room_options()));
  std::printf("join under 20,000 updates of 50 participants: %s after %.1f s\n",
              r ? "joined" : r.error().text().c_str(), duration<double>(steady_clock::now() - start).count());
  s.report("join");
  return 0;
}

int close_room() {
  // Announced after the join: settings that big do not fit a command line.
  json others = json::array();
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    others.push_back({{"sid", "PA_R" + n},
                      {"identity", "listener-" + n},
                      {"state", 2},
                      {"tracks", json::array({{{"sid", "TR_A" + n}, {"type", 0}, {"name", "mic"}},
                                              {{"sid", "TR_B" + n}, {"type", 0}, {"name", "aux"}}})}});
  }
  tl::test::RuntimeThread rt;
  tl::test::SfuProcess sfu("tok");
  long before = status_kb("VmRSS");
  std::vector<std::weak_ptr<tl::room::ParticipantInner>> records;
  {
    auto r = rt.run(tl::room::Room::connect(sfu.url(), "tok", room_options()));
    if (!r) return 1;
    sfu.command({{"cmd", "participant_update"}, {"participants", others}});
    for (auto end = steady_clock::now() + 60s;
         r->room.remote_participants().size() < 2000 && steady_clock::now() < end;)
      std::this_thread::sleep_for(50ms);
    for (const auto& [id, p] : r->room.remote_participants()) records.push_back(p.inner());
    (void)rt.run(r->room.close());
  }
  std::size_t alive = 0;
  for (const auto& w : records) alive += !w.expired();
  std::printf("room of 2,000 remote participants closed: %zu of %zu still alive; RSS %+.1f MB over the start\n", alive,
              records.size(), (status_kb("VmRSS") - before) / 1024.0);
  return 0;
}

int silent() {
  tl::test::EngineOptions e;
  e.ping_interval_ms = 5000;
  e.ping_timeout_ms = 5000;
  tl::test::FakeBackend engine(json{{"routes", json::array()}}, std::nullopt, e);
  std::atomic<int> closes{0}, updates{0};
  tl::socketio::ClientOptions o;
  o.url = engine.base_url() + "/socket.io/";
  o.events = {"close", "agentDidUpdate"};
  o.on_event = [&](tl::socketio::Event ev) { (ev.name == "close" ? closes : updates)++; };
  auto client = tl::socketio::Client::connect(o);
  if (!client) return 1;
  engine.engine_command(
      {{"cmd", "raw"},
       {"frames", json::array({R"(42["agentDidUpdate",1])",
                               R"(452-["x",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}])"})}});
  while (updates == 0) std::this_thread::sleep_for(10ms);
  engine.pause();
  auto start = steady_clock::now();
  while (closes == 0 && steady_clock::now() - start < 120s) {
    (void)(*client)->emit("clientAgentStatusDidUpdate", json::object());
    std::this_thread::sleep_for(250ms);
  }
  engine.resume();
  double s = duration<double>(steady_clock::now() - start).count();
  std::printf("Engine silent after a binary header (pings 5 s + 5 s): %s %.1f s\n",
              closes ? "link dropped after" : "still waiting after", s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "";
  if (which == "events") return events(false);
  if (which == "events-hang") return events(true);
  if (which == "command") return command();
  if (which == "streams") return streams();
  if (which == "join") return join();
  if (which == "close") return close_room();
  if (which == "silent") return silent();
  std::fprintf(stderr, "usage: flood_bench events|events-hang|command|streams|join|close|silent\n");
  return 2;
}
