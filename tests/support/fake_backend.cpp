#include "support/fake_backend.hpp"

#include "base/ascii.hpp"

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

FakeBackend::FakeBackend(const nlohmann::json& script, std::optional<TlsFiles> tls) : tls_(tls.has_value()) {
  set_script(script);
  std::ofstream(dir_.path() / "requests.jsonl").close();
  std::vector<std::string> args = {"node", std::string(TL_SOURCE_DIR) + "/tests/peers/fake_backend.js", "--script",
                                   (dir_.path() / "routes.json").string(), "--log",
                                   (dir_.path() / "requests.jsonl").string()};
  if (tls) args.insert(args.end(), {"--tls", tls->cert.string(), tls->key.string()});
  node_ = std::make_unique<JsonLinesProcess>(args);
  auto listening = node_->wait_for([](const nlohmann::json& j) { return j.contains("port"); }, std::chrono::seconds(20));
  if (!listening) throw std::runtime_error("fake backend did not start");
  port_ = (*listening)["port"].get<int>();
}

FakeBackend::~FakeBackend() = default;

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
    const auto& raw = j["rawHeaders"];
    for (size_t i = 0; i + 1 < raw.size(); i += 2) r.headers.emplace_back(raw[i], raw[i + 1]);
    out.push_back(std::move(r));
  }
  return out;
}

TlsFiles make_self_signed_cert(const fs::path& dir) {
  TlsFiles f{dir / "cert.pem", dir / "key.pem"};
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                    f.key.string() + "' -out '" + f.cert.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  return f;
}

}  // namespace tl::test
