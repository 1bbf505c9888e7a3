// The status and command servers on real Unix sockets, driven by raw clients
// (so malformed frames can be sent) and by the real command client.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "audio/audio_controller.hpp"
#include "audio/audio_manager.hpp"
#include "base/log.hpp"
#include "core/config/config_manager.hpp"
#include "daemon/command_client.hpp"
#include "daemon/command_server.hpp"
#include "daemon/status_server.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/timer.hpp"
#include "support/agent_home.hpp"
#include "support/fake_audio_host.hpp"
#include "support/foreign_lock.hpp"
#include "support/ipc_peer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tl::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const test::LogCapture* g_log = &test::LogCapture::installed();

class NoHooks : public audio::LiveKitPlatformHooks {
 public:
  void on_status_changed(const audio::LiveKitStatus&) override {}
  boost::asio::awaitable<Result<>> check_microphone_permission() override { co_return Result<>{}; }
};

bool write_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One frame's payload, or "<closed>" when the server closed without one;
// bounded by poll.
std::string read_answer(int fd, int limit_ms = 10000) {
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, limit_ms) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.size() < 4) return got.empty() ? "<closed>" : "<short>";
  return got.substr(4);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The daemon side of both sockets over a real lock, listener and
// configuration; the LiveKit manager is replaced by its command channel.
class Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "a";
    fs::create_directory(dir_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    auto lock = DaemonLock::acquire(dir_);
    ASSERT_TRUE(lock) << lock.error().full();
    lock_ = *lock;
    auto rt = async::MultiThreadRuntime::build(2);
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    auto config = core::ConfigManager::create(dir_ / "config.json");
    ASSERT_TRUE(config) << config.error().full();
    config_.emplace(std::move(*config));
    auto [tx, rx] = audio::LiveKitCommandQueue::create();
    commands_ = std::move(rx);
    status_ = std::make_shared<audio::LiveKitStatusCell>();
    controller_ = std::make_shared<audio::AudioController>(tx, status_, std::make_shared<audio::AudioLevel>());
    audio_ = std::make_shared<audio::AudioManager>(*config_, std::make_shared<test::FakeAudioHost>());
  }
  void TearDown() override {
    for (auto& t : tasks_) {
      t.abort();
      (void)runtime_->block_on(t.join());
    }
    runtime_->shutdown();
  }

  fs::path status_path() const { return dir_ / kStatusSocketName; }
  fs::path command_path() const { return dir_ / kCommandSocketName; }

  void start_status(std::shared_ptr<SocketIoManager> manager = nullptr) {
    auto listener = IpcListener::bind(runtime_->executor(), status_path(), lock_);
    ASSERT_TRUE(listener) << listener.error().full();
    tasks_.push_back(
        async::spawn(runtime_->executor(), run_status_server(std::move(*listener), manager, controller_), "status"));
  }
  void start_command(CommandServerLimits limits = {}) {
    auto listener = IpcListener::bind(runtime_->executor(), command_path(), lock_);
    ASSERT_TRUE(listener) << listener.error().full();
    tasks_.push_back(async::spawn(runtime_->executor(),
                                  run_command_server(std::move(*listener), controller_, audio_, limits), "command"));
  }

  // Sends `bytes` on a new connection and reads what comes back.
  std::string exchange(const std::string& bytes) {
    int fd = test::connect_unix(command_path());
    if (fd < 0) return "<no connection>";
    write_all(fd, bytes);
    std::string answer = read_answer(fd);
    ::close(fd);
    return answer;
  }

  std::optional<json> saved_preference() const { return config_->get_custom(audio::kAudioDevicePrefKey); }

  test::TempDir tmp_{"tl-srv"};
  fs::path dir_;
  std::shared_ptr<const DaemonLock> lock_;
  std::unique_ptr<async::MultiThreadRuntime> runtime_;
  std::optional<core::ConfigManager> config_;
  audio::LiveKitCommandReceiver commands_;
  std::shared_ptr<audio::LiveKitStatusCell> status_;
  std::shared_ptr<audio::AudioController> controller_;
  std::shared_ptr<audio::AudioManager> audio_;
  std::vector<async::JoinHandle<void>> tasks_;
};

TEST(AgentStatusFrame, CompactJsonInTableOrder) {
  EXPECT_EQ(encode_agent_status({}, {}),
            R"({"socket_io":{"connected":false,"last_connected_at_unix":null,"auth_error":false},)"
            R"("livekit":{"connected":false,"streaming_audio":false,"audio_suspended":false,)"
            R"("last_connected_at_unix":null,"room_name":null,"participant_identity":null,"participant_name":null}})");
  audio::LiveKitStatus lk{true, true, false, 1700000001, "room-1", "agent-7", "Agent \"Seven\""};
  EXPECT_EQ(encode_agent_status({true, 1700000000, true}, lk),
            R"({"socket_io":{"connected":true,"last_connected_at_unix":1700000000,"auth_error":true},)"
            R"("livekit":{"connected":true,"streaming_audio":true,"audio_suspended":false,)"
            R"("last_connected_at_unix":1700000001,"room_name":"room-1","participant_identity":"agent-7",)"
            R"("participant_name":"Agent \"Seven\""}})");
}

TEST_F(Servers, StatusAnswersAHundredConcurrentClientsAndLeaksNoDescriptor) {
  start_status();
  NoHooks hooks;
  status_->update(hooks, [](audio::LiveKitStatus& s) {
    s.connected = true;
    s.room_name = "room-1";
  });
  const std::string expected = encode_agent_status({}, status_->get());
  // Warm up once so lazily opened descriptors (epoll, timers) are counted.
  int first = test::connect_unix(status_path());
  ASSERT_GE(first, 0);
  EXPECT_EQ(read_answer(first), expected);
  ::close(first);
  const std::size_t before = open_descriptors();

  std::vector<int> clients;
  for (int i = 0; i < 100; ++i) {
    int fd = test::connect_unix(status_path());
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int fd : clients)
    readers.emplace_back([&, fd] {
      if (read_answer(fd) == expected) ++answered;
      ::close(fd);
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(answered.load(), 100);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Servers, StatusStopsWithItsTaskAndRemovesTheSocket) {
  start_status();
  ASSERT_TRUE(fs::is_socket(status_path()));
  tasks_.back().abort();
  (void)runtime_->block_on(tasks_.back().join());
  tasks_.pop_back();
  EXPECT_FALSE(fs::exists(fs::symlink_status(status_path())));
  EXPECT_LT(test::connect_unix(status_path()), 0);
  for (const auto& r : g_log->records()) EXPECT_NE(r.message, "Status socket stopped accepting connections");
}

struct CommandCase {
  const char* name;
  std::string bytes;  // what the client sends
  std::string answer;
  std::optional<json> saved;  // the preference afterwards (none: unchanged)
};

class CommandTable : public Servers, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTable, AnswersOrClosesAndServesTheNext) {
  start_command(CommandServerLimits{.read = 300ms});
  const CommandCase& c = GetParam();
  ASSERT_TRUE(config_->set_custom(audio::kAudioDevicePrefKey, "Before"));
  const std::size_t mark = g_log->mark();
  EXPECT_EQ(exchange(c.bytes), c.answer);
  EXPECT_EQ(saved_preference(), c.saved.value_or(json("Before")));
  if (c.answer == "<closed>") {
    bool logged = false;
    for (const auto& r : g_log->records(mark))
      logged = logged || r.message == "Rejected incomplete or oversized command frame";
    EXPECT_TRUE(logged);
  }
  // The server is still there for the next client.
  EXPECT_EQ(exchange(test::frame(R"({"SetAudioDevice":"Next"})")), R"({"accepted":true,"error":null})");
  EXPECT_FALSE(commands_.try_recv()) << "no room is connected: nothing for the LiveKit manager";
}

const std::string kUnsupported = R"({"accepted":false,"error":"Unsupported agent command; restart the updated agent"})";

std::string refused_name(const std::string& why) {
  return R"({"accepted":false,"error":")" + why + R"(; choose a device that tessaraloom-agent audio-devices lists"})";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CommandTable,
    ::testing::Values(
        CommandCase{"null", test::frame(R"({"SetAudioDevice":null})"), R"({"accepted":true,"error":null})", json()},
        CommandCase{"name", test::frame(R"({"SetAudioDevice":"USB Mic"})"), R"({"accepted":true,"error":null})",
                    json("USB Mic")},
        CommandCase{"not_json", test::frame("SetAudioDevice("), kUnsupported, std::nullopt},
        CommandCase{"bare_string", test::frame(R"("SetAudioDevice")"), kUnsupported, std::nullopt},
        CommandCase{"other_key", test::frame(R"({"SetVolume":3})"), kUnsupported, std::nullopt},
        // Well-formed, but no device can have the name.
        CommandCase{"nul_in_name", test::frame(R"({"SetAudioDevice":"USB\u0000Mic"})"),
                    refused_name("Device name contains a NUL character"), std::nullopt},
        CommandCase{"name_over_1_KiB", test::frame(R"({"SetAudioDevice":")" + std::string(1025, 'm') + R"("})"),
                    refused_name("Device name is longer than 1024 bytes"), std::nullopt},
        CommandCase{"announces_70000", std::string("\x00\x01\x11\x70", 4) + "{}", "<closed>", std::nullopt},
        CommandCase{"announces_0", std::string(4, '\0'), "<closed>", std::nullopt},
        CommandCase{"truncated", test::frame(R"({"SetAudioDevice":"USB Mic"})").substr(0, 10), "<closed>",
                    std::nullopt},
        CommandCase{"silent", "", "<closed>", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Servers, ASaveThatCannotTakeTheConfigLockAnswersTheBareCode) {
  start_command();
  test::ForeignLock held(core::config_lock_path(config_->path()), 3000);
  EXPECT_EQ(exchange(test::frame(R"({"SetAudioDevice":"USB Mic"})")),
            R"({"accepted":false,"error":"device_save_failed"})");
}

TEST_F(Servers, AHandlingPastItsLimitAnswersTimedOut) {
  start_command(CommandServerLimits{.handle = 300ms});
  // Another writer of the configuration holds it well past the limit.
  std::atomic<bool> release{false};
  std::thread writer([&] {
    (void)config_->locked_update([&](core::AgentConfig&) -> Result<void> {
      for (int i = 0; i < 500 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
      return {};
    });
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exchange(test::frame(R"({"SetAudioDevice":"USB Mic"})")),
            R"({"accepted":false,"error":"Device update timed out; inspect status before retrying"})");
  release = true;
  writer.join();
}

TEST_F(Servers, AConnectedRoomGetsTheDeviceReadBackFromTheFile) {
  start_command();
  NoHooks hooks;
  status_->update(hooks, [](audio::LiveKitStatus& s) { s.connected = true; });
  EXPECT_EQ(exchange(test::frame(R"({"SetAudioDevice":"USB Mic"})")), R"({"accepted":true,"error":null})");
  auto command = commands_.try_recv();
  ASSERT_TRUE(command);
  auto* set = std::get_if<audio::LiveKitCommand::SetAudioDevice>(&command->value);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->device, std::optional<std::string>("USB Mic"));

  // The manager gone: the answer names the worker, bare.
  commands_ = {};
  EXPECT_EQ(exchange(test::frame(R"({"SetAudioDevice":null})")),
            R"({"accepted":false,"error":"audio_worker_unavailable"})");
}

// Clients that connect, send half a header and stall.
std::vector<int> stalled_clients(const fs::path& socket, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = test::connect_unix(socket);
    EXPECT_GE(fd, 0);
    write_all(fd, std::string(2, '\0'));
    fds.push_back(fd);
  }
  return fds;
}

// Nothing to read and not closed: the server still holds the connection.
bool still_held(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

TEST_F(Servers, StalledClientsHoldUpNoRealRequest) {
  // Their read limit is far past what this test waits: only a server that
  // reads each connection on its own can answer the real request.
  start_command(CommandServerLimits{.read = 600s});
  auto stalled = stalled_clients(command_path(), 10);
  EXPECT_EQ(exchange(test::frame(R"({"SetAudioDevice":"USB Mic"})")), R"({"accepted":true,"error":null})");
  const std::size_t mark = g_log->mark();
  for (int fd : stalled) {
    EXPECT_TRUE(still_held(fd));
    ::close(fd);
  }
  // Each one, closed half way, is turned away on its own.
  EXPECT_TRUE(g_log->wait_for_count("Rejected incomplete or oversized command frame", 10, 10s, mark));
}

TEST_F(Servers, PastTheConnectionBoundTheOldestSilentClientsAreClosed) {
  start_command(CommandServerLimits{.read = 600s, .open = 4});
  const std::size_t mark = g_log->mark();
  auto stalled = stalled_clients(command_path(), 10);
  // The request needs a slot too: the four newest remain, three of them
  // stalled.
  EXPECT_EQ(exchange(test::frame(R"({"SetAudioDevice":"USB Mic"})")), R"({"accepted":true,"error":null})");
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    if (i < 7)
      EXPECT_EQ(read_answer(stalled[i]), "<closed>") << i;
    else
      EXPECT_TRUE(still_held(stalled[i])) << i;
  }
  // The closing was logged once, and not as seven rejected frames.
  std::size_t evictions = 0, rejections = 0;
  for (const auto& r : g_log->records(mark)) {
    evictions += r.message == "Too many command connections are open; closing the oldest that sent nothing yet";
    rejections += r.message == "Rejected incomplete or oversized command frame";
  }
  EXPECT_EQ(evictions, 1u);
  EXPECT_EQ(rejections, 0u);
  for (int fd : stalled) ::close(fd);
  EXPECT_TRUE(g_log->wait_for_count("Rejected incomplete or oversized command frame", 3, 10s, mark));
}

TEST_F(Servers, TheCommandClientGetsItsAnswer) {
  start_command();
  auto notified = runtime_->block_on(notify_running_agent(std::string("USB Mic"), command_path()));
  ASSERT_TRUE(notified);
  ASSERT_TRUE(*notified) << notified->error().full();
  EXPECT_EQ(**notified, AgentNotice::accepted);
  EXPECT_EQ(saved_preference(), json("USB Mic"));
}

}  // namespace
}  // namespace tl::daemon
