#pragma once
// Test helper: the Node peer of tests/peers/wrtc_peer.js as a child process,
// spoken to with JSON lines; and the loopback-only network the tests run in.

#include "support/child_process.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tl::test {

// Moves the process into a network namespace that holds only "lo" (when
// allowed, that is as root), so no packet leaves loopback. Returns whether it did.
bool enter_loopback_namespace();

class WrtcPeer {
 public:
  WrtcPeer();  // killed by PID when destroyed

  void send(const nlohmann::json& cmd);
  // Waits for the first unconsumed event that satisfies pred, removes and returns it.
  std::optional<nlohmann::json> wait(const std::function<bool(const nlohmann::json&)>& pred,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<nlohmann::json> wait_event(const std::string& ev,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every event seen so far (consumed or not), for diagnostics.
  std::vector<nlohmann::json> seen() const;
  pid_t pid() const { return child_.pid(); }

 private:
  JsonLinesProcess child_;
};

// A coturn server on 127.0.0.1 with one long-term credential.
class Coturn {
 public:
  Coturn(const std::string& user, const std::string& password);
  ~Coturn();
  int port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace tl::test
