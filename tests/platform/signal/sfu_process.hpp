#pragma once
// The test SFU (tests/peers/sfu/sfu.js) as a child process: JSON commands on
// its stdin, JSON events from its stdout. Killed by PID when destroyed.

#include "support/child_process.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace tl::test {

class SfuProcess {
 public:
  using Json = JsonLinesProcess::Json;
  using Pred = JsonLinesProcess::Pred;

  // With a certificate and key the SFU serves wss/https.
  explicit SfuProcess(std::string token = "test-token", Json settings = Json::object(), std::string tls_cert = "",
                      std::string tls_key = "");

  int port() const { return port_; }
  std::string url() const { return (tls_ ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_); }
  std::string http_url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

  // Sends a command and waits until the SFU has applied it.
  void command(const Json& cmd);
  void set(const Json& settings);

  // Position in the event history, for waits that only look at later events.
  std::size_t mark() const { return child_.mark(); }
  // First event at or after `from` that matches; null when none arrives within the timeout.
  Json wait_for(const Pred& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10), std::size_t from = 0);
  Json wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  std::size_t from = 0);
  // Events seen so far that match (no waiting).
  std::vector<Json> seen(const Pred& pred, std::size_t from = 0) const;
  std::vector<Json> seen_event(const std::string& name, std::size_t from = 0) const;

 private:
  bool tls_ = false;
  JsonLinesProcess child_;
  int port_ = 0;
};

}  // namespace tl::test
