#include "support/fake_backend.hpp"

#include "base/ascii.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tl::test {
namespace fs = std::filesystem;

namespace {

void write_file_atomically(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, path);
}

}  // namespace

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (tl::ascii::iequals(n, name)) out.push_back(v);
  return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto all = header_values(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

FakeBackend::FakeBackend(const nlohmann::json& script, std::optional<TlsFiles> tls, std::optional<EngineOptions> engine)
    : tls_files_(std::move(tls)), engine_(std::move(engine)), tls_(tls_files_.has_value()) {
  set_script(script);
  std::ofstream(dir_.path() / "requests.jsonl").close();
  start(0);
}

void FakeBackend::start(int port) {
  // The plain HTTP side needs Node alone; the Engine side needs socket.io.
  if (engine_) require_node_packages();
  std::vector<std::string> args = {"node",     std::string(TL_SOURCE_DIR) + "/tests/peers/fake_backend.js",
                                   "--script", (dir_.path() / "routes.json").string(),
                                   "--log",    (dir_.path() / "requests.jsonl").string()};
  if (tls_files_) args.insert(args.end(), {"--tls", tls_files_->cert.string(), tls_files_->key.string()});
  if (port != 0) args.insert(args.end(), {"--port", std::to_string(port)});
  if (engine_) {
    args.push_back("--engine");
    auto add = [&](const char* name, auto value) {
      if (value) args.insert(args.end(), {name, std::to_string(*value)});
    };
    add("--ping-interval", engine_->ping_interval_ms);
    add("--ping-timeout", engine_->ping_timeout_ms);
    add("--max-buffer", engine_->max_buffer);
  }
  node_ = std::make_unique<JsonLinesProcess>(args);
  auto listening =
      node_->wait_for([](const nlohmann::json& j) { return j.contains("port"); }, std::chrono::seconds(20));
  if (!listening) throw std::runtime_error("fake backend did not start");
  port_ = (*listening)["port"].get<int>();
}

FakeBackend::~FakeBackend() = default;

void FakeBackend::engine_command(const nlohmann::json& command) {
  if (!engine_) throw std::logic_error("the fake backend runs without an Engine");
  auto from = node_->mark();
  if (!node_->send(command)) throw std::runtime_error("fake Engine took no command");
  auto done = node_->wait_for(
      [&](const nlohmann::json& e) { return e.value("ev", "") == "done" && e["cmd"] == command["cmd"]; },
      std::chrono::seconds(10), from);
  if (!done) throw std::runtime_error("fake Engine did not carry out " + command.dump());
}

EngineEvents FakeBackend::engine_events() const {
  EngineEvents all = earlier_;
  for (auto& e : node_->seen()) all.push_back(std::move(e));
  return all;
}

bool FakeBackend::wait_engine(const std::function<bool(const EngineEvents&)>& done,
                              std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The mark comes first, so an event arriving while `done` looks is waited
    // for, not missed.
    auto mark = node_->mark();
    if (done(engine_events())) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Nothing new before the limit, or the server is gone: a last look.
    if (!node_->wait_for([](const nlohmann::json&) { return true; }, left, mark)) return done(engine_events());
  }
}

void FakeBackend::pause() { kill(node_->pid(), SIGSTOP); }

void FakeBackend::resume() { kill(node_->pid(), SIGCONT); }

void FakeBackend::restart() {
  int port = port_;
  for (auto& e : node_->seen()) earlier_.push_back(std::move(e));
  node_->stop();
  node_.reset();
  start(port);
}

std::vector<nlohmann::json> engine_events_of(const EngineEvents& all, std::string_view ev,
                                             const std::function<bool(const nlohmann::json&)>& match) {
  std::vector<nlohmann::json> out;
  for (const auto& e : all)
    if (e.is_object() && e.value("ev", "") == ev && (!match || match(e))) out.push_back(e);
  return out;
}

std::string FakeBackend::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeBackend::set_script(const nlohmann::json& script) {
  write_file_atomically(dir_.path() / "routes.json", script.dump());
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream in(dir_.path() / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    RecordedRequest r;
    r.method = j["method"];
    r.url = j["url"];
    r.body = j["body"];
    r.open_on_arrival = j.value("open", 0);
    const auto& raw = j["rawHeaders"];
    for (size_t i = 0; i + 1 < raw.size(); i += 2) r.headers.emplace_back(raw[i], raw[i + 1]);
    out.push_back(std::move(r));
  }
  return out;
}

TlsFiles make_self_signed_cert(const fs::path& dir) {
  TlsFiles f{dir / "cert.pem", dir / "key.pem"};
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
      f.key.string() + "' -out '" + f.cert.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  return f;
}

}  // namespace tl::test
