#pragma once
// A scripted agent socket: a real listening Unix socket whose one accepted
// peer reads the request frame and then does what the test says (answer,
// close, stay silent). The peer runs on a thread joined at the end; every
// wait is bounded.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace tl::test {

inline std::string frame(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         payload;
}

inline bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Waits (bounded) until the client has closed its end.
inline void await_close(int fd) {
  pollfd p{fd, POLLIN, 0};
  char sink[64];
  while (::poll(&p, 1, 10000) > 0 && ::read(fd, sink, sizeof sink) > 0) {}
}

// One connection: reads the request frame, then lets the case act.
class ScriptedAgent {
 public:
  ScriptedAgent(std::filesystem::path path, std::function<void(int)> act) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this, act = std::move(act)] {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char header[4];
      if (read_exact(fd, header, 4)) {
        std::uint32_t n = (std::uint32_t(std::uint8_t(header[0])) << 24) |
                          (std::uint32_t(std::uint8_t(header[1])) << 16) |
                          (std::uint32_t(std::uint8_t(header[2])) << 8) | std::uint32_t(std::uint8_t(header[3]));
        std::string body(n, '\0');
        if (read_exact(fd, body.data(), n)) request_ = body;
      }
      act(fd);
      ::close(fd);
    });
  }
  ~ScriptedAgent() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  // Valid once the client call has returned and the peer is done.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  std::string request_;
  std::thread thread_;
};

inline std::function<void(int)> answer(std::string bytes) {
  return
      [bytes = std::move(bytes)](int fd) { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); };
}

}  // namespace tl::test
