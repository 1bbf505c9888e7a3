#pragma once
// A stand-in for the agent's status socket: binds a Unix socket, answers the
// first connection with the given bytes (or nothing) and keeps it open until
// the client hangs up, or hangs up itself. Bounded: it gives up after ten seconds.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/ipc_peer.hpp"

namespace tl::test {

class StatusListener {
 public:
  // `hang_up`: close right after answering instead of waiting for the client.
  StatusListener(const std::filesystem::path& path, std::string answer, bool hang_up = false)
      : path_(path), hang_up_(hang_up) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("cannot listen on " + path.string());
    thread_ = std::thread([this, answer = std::move(answer)] { serve(answer); });
  }
  ~StatusListener() {
    thread_.join();
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  StatusListener(const StatusListener&) = delete;
  StatusListener& operator=(const StatusListener&) = delete;

 private:
  void serve(const std::string& answer) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // The client may already have gone: no SIGPIPE for the test process.
    if (!answer.empty()) (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Until the client closes its end (or ten seconds pass).
    pollfd q{c, POLLIN, 0};
    char sink[64];
    while (!hang_up_ && ::poll(&q, 1, 10000) == 1 && ::read(c, sink, sizeof(sink)) > 0) {}
    ::close(c);
  }

  std::filesystem::path path_;
  bool hang_up_ = false;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace tl::test
