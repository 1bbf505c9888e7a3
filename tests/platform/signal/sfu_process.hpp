#pragma once
// The test SFU (tests/peers/sfu/sfu.js) as a child process: JSON commands on
// its stdin, JSON events from its stdout. Killed by PID when destroyed.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tl::test {

class SfuProcess {
 public:
  using Json = nlohmann::json;
  using Pred = std::function<bool(const Json&)>;

  // With a certificate and key the SFU serves wss/https.
  explicit SfuProcess(std::string token = "test-token", Json settings = Json::object(), std::string tls_cert = "",
                      std::string tls_key = "");
  ~SfuProcess();
  SfuProcess(const SfuProcess&) = delete;
  SfuProcess& operator=(const SfuProcess&) = delete;

  int port() const { return port_; }
  std::string url() const { return (tls_ ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_); }
  std::string http_url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

  // Sends a command and waits until the SFU has applied it.
  void command(const Json& cmd);
  void set(const Json& settings);

  // Position in the event history, for waits that only look at later events.
  std::size_t mark() const { return events_.size(); }
  // First event at or after `from` that matches, reading more as needed;
  // null when none arrives within the timeout.
  Json wait_for(const Pred& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10), std::size_t from = 0);
  Json wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  std::size_t from = 0);
  // Events seen so far that match (no waiting).
  std::vector<Json> seen(const Pred& pred, std::size_t from = 0) const;
  std::vector<Json> seen_event(const std::string& name, std::size_t from = 0) const;

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline);
  // Kills the child by its PID and closes the pipes; safe to call twice.
  void stop();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::string buffer_;
  std::vector<Json> events_;
};

}  // namespace tl::test
