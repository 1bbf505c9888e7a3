#include "wrtc_peer.hpp"

#include "support/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tl::test {

bool enter_loopback_namespace() {
  static bool done = [] {
    // TL_TEST_SHARED_NETWORK=1 keeps the host's network (where namespaces are
    // not allowed); our ICE agent is then still limited to 127.0.0.1.
    const char* shared = std::getenv("TL_TEST_SHARED_NETWORK");
    if (shared && std::string_view(shared) == "1") return false;
    if (geteuid() != 0) return false;
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
  }();
  return done;
}

namespace {
pid_t spawn(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, bool quiet = false) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  if (quiet && stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}
}  // namespace

WrtcPeer::WrtcPeer() {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = spawn({"node", std::string(TL_SOURCE_DIR) + "/tests/peers/wrtc_peer.js"}, in[0], out[1]);
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  reader_ = std::thread([this] { read_loop(); });
}

WrtcPeer::~WrtcPeer() {
  kill_and_reap(pid_);
  if (to_child_ >= 0) close(to_child_);
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
}

void WrtcPeer::send(const nlohmann::json& cmd) {
  std::string line = cmd.dump() + "\n";
  std::lock_guard lock(write_mutex_);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(to_child_, p, left);
    if (n <= 0) return;
    p += n;
    left -= std::size_t(n);
  }
}

void WrtcPeer::read_loop() {
  std::string buf;
  char chunk[65536];
  while (true) {
    ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, std::size_t(n));
    std::size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, pos);
      buf.erase(0, pos + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      events_.push_back(j);
      log_.push_back(j);
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<nlohmann::json> WrtcPeer::wait(const std::function<bool(const nlohmann::json&)>& pred,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (pred(*it)) {
        auto j = *it;
        events_.erase(it);
        return j;
      }
    }
    if (eof_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<nlohmann::json> WrtcPeer::wait_event(const std::string& ev, std::chrono::milliseconds timeout) {
  return wait([&](const nlohmann::json& j) { return j.value("ev", "") == ev; }, timeout);
}

std::vector<nlohmann::json> WrtcPeer::seen() const {
  std::lock_guard lock(mutex_);
  return log_;
}

Coturn::Coturn(const std::string& user, const std::string& password) {
  port_ = unused_loopback_port(SOCK_DGRAM);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                "--listening-port=" + std::to_string(port_), "--allow-loopback-peers", "--lt-cred-mech",
                "--user=" + user + ":" + password, "--realm=tessaraloom.test", "--no-tls", "--no-dtls", "--no-cli",
                "--no-tcp-relay", "--min-port=40000", "--max-port=40999", "--log-file=stdout", "--simple-log"},
               -1, devnull, true);
  close(devnull);
  // Ready once it answers on its port: poll with a STUN binding request.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  for (int i = 8; i < 20; ++i) req[i] = static_cast<unsigned char>(i);
  for (int attempt = 0; attempt < 50 && !ready_; ++attempt) {
    sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    unsigned char resp[512];
    if (recv(fd, resp, sizeof resp, 0) > 0) ready_ = true;
  }
  close(fd);
}

Coturn::~Coturn() { kill_and_reap(pid_); }

}  // namespace tl::test
