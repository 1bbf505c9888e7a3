#pragma once
// Test harness for tests/peers/fake_backend.js: starts the Node server with a
// route script, learns its port, reads back the requests it recorded, and
// kills it by PID when the fixture ends.

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tl::test {

struct RecordedRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // Every value of the header `name` (compared ignoring case).
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class FakeBackend {
 public:
  // `script` is the route script ({"routes": [...]}).
  explicit FakeBackend(const nlohmann::json& script, std::optional<TlsFiles> tls = std::nullopt);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  int port() const { return port_; }
  std::string base_url() const;
  std::vector<RecordedRequest> requests() const;
  // Rewrites the route script; the server reads it per request.
  void set_script(const nlohmann::json& script);

 private:
  TempDir dir_;
  std::unique_ptr<JsonLinesProcess> node_;
  int port_ = 0;
  bool tls_ = false;
};

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl.
TlsFiles make_self_signed_cert(const std::filesystem::path& dir);

}  // namespace tl::test
