#pragma once
// An agent home for tests and benchmarks that start `run`: the owner-only
// agent directory with a configuration as `login` leaves it, and a raw
// client of the agent's status socket.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace tl::test {

// Writes <home>/.tessaraloom/config.json (the directory made owner-only)
// with every section, the given session and custom values.
inline void write_agent_config(const std::filesystem::path& home, const nlohmann::json& agent_state,
                               const nlohmann::json& custom = nlohmann::json::object()) {
  const std::filesystem::path dir = home / ".tessaraloom";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  nlohmann::json c = {{"server", nlohmann::json::object()}, {"audio", nlohmann::json::object()},
                      {"agent", nlohmann::json::object()},  {"logging", nlohmann::json::object()},
                      {"agent_state", agent_state},         {"custom", custom}};
  std::ofstream(dir / "config.json") << c.dump(2);
  ::chmod((dir / "config.json").c_str(), 0600);
}

inline int connect_unix(const std::filesystem::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The payload of the one frame the status socket sends; "<none>" when no
// whole frame came (each wait bounded).
inline std::string read_status_frame(const std::filesystem::path& socket) {
  int fd = connect_unix(socket);
  if (fd < 0) return "<none>";
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.size() > 4 ? got.substr(4) : "<none>";
}

}  // namespace tl::test
