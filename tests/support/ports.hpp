#pragma once
// A loopback port that was free a moment ago: bound and released at once.
// For tests that need a port with nothing behind it, or a port to hand to a
// peer that cannot bind port 0 and report back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tl::test {

inline int unused_loopback_port(int socket_type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, socket_type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace tl::test
