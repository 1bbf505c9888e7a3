#pragma once
// Test harness for tests/peers/fake_backend.js: starts the Node server with a
// route script, learns its port, reads back the requests it recorded, and
// kills it by PID when the fixture ends. With EngineOptions the fake Engine
// (a socket.io server on the same port, tests/peers/engine_peer.js) is
// attached: commands go to its standard input, its reports are collected
// from its standard output.

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tl::test {

struct RecordedRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  // Requests in flight at the server when this one arrived, itself included.
  int open_on_arrival = 0;

  // Every value of the header `name` (compared ignoring case).
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Server options of the fake Engine; unset ones keep socket.io's defaults.
struct EngineOptions {
  std::optional<int> ping_interval_ms;
  std::optional<int> ping_timeout_ms;
  std::optional<long> max_buffer;  // maxHttpBufferSize: the largest packet it takes
};

using EngineEvents = std::vector<nlohmann::json>;

class FakeBackend {
 public:
  // `script` is the route script ({"routes": [...]}).
  explicit FakeBackend(const nlohmann::json& script, std::optional<TlsFiles> tls = std::nullopt,
                       std::optional<EngineOptions> engine = std::nullopt);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  int port() const { return port_; }
  std::string base_url() const;
  std::vector<RecordedRequest> requests() const;
  // Rewrites the route script; the server reads it per request.
  void set_script(const nlohmann::json& script);

  // Fake Engine only. Sends one command (see tests/peers/engine_peer.js)
  // and waits until the Engine has carried it out.
  void engine_command(const nlohmann::json& command);
  // Every event the Engine reported so far, across restarts.
  EngineEvents engine_events() const;
  // Waits until `done` holds for the events so far; false after `limit`.
  bool wait_engine(const std::function<bool(const EngineEvents&)>& done, std::chrono::milliseconds limit) const;
  // Freezes and thaws the server process (SIGSTOP, SIGCONT).
  void pause();
  void resume();
  // Kills the server and starts it again on the same port.
  void restart();

 private:
  void start(int port);

  TempDir dir_;
  std::optional<TlsFiles> tls_files_;
  std::optional<EngineOptions> engine_;
  std::unique_ptr<JsonLinesProcess> node_;
  EngineEvents earlier_;  // reports of the processes before a restart
  int port_ = 0;
  bool tls_ = false;
};

// Events of one kind ("ev"), optionally narrowed by `match`.
std::vector<nlohmann::json> engine_events_of(const EngineEvents& all, std::string_view ev,
                                             const std::function<bool(const nlohmann::json&)>& match = {});

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl.
TlsFiles make_self_signed_cert(const std::filesystem::path& dir);

}  // namespace tl::test
