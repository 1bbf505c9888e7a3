#include "wrtc_peer.hpp"

#include "support/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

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

std::vector<std::string> wrtc_peer_args() {
  require_node_packages();
  return {"node", std::string(TL_SOURCE_DIR) + "/tests/peers/wrtc_peer.js"};
}

}  // namespace

WrtcPeer::WrtcPeer() : child_(wrtc_peer_args()) {}

void WrtcPeer::send(const nlohmann::json& cmd) { child_.send(cmd); }

std::optional<nlohmann::json> WrtcPeer::wait(const std::function<bool(const nlohmann::json&)>& pred,
                                             std::chrono::milliseconds timeout) {
  return child_.take(pred, timeout);
}

std::optional<nlohmann::json> WrtcPeer::wait_event(const std::string& ev, std::chrono::milliseconds timeout) {
  return wait([&](const nlohmann::json& j) { return j.value("ev", "") == ev; }, timeout);
}

std::vector<nlohmann::json> WrtcPeer::seen() const { return child_.seen(); }

Coturn::Coturn(const std::string& user, const std::string& password) {
  port_ = unused_loopback_port(SOCK_DGRAM);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ =
      spawn_child({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                   "--listening-port=" + std::to_string(port_), "--allow-loopback-peers", "--lt-cred-mech",
                   "--user=" + user + ":" + password, "--realm=tessaraloom.test", "--no-tls", "--no-dtls", "--no-cli",
                   "--no-tcp-relay", "--min-port=40000", "--max-port=40999", "--log-file=stdout", "--simple-log"},
                  -1, devnull, devnull);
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
