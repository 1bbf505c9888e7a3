#include "support/fake_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tl::test {
namespace fs = std::filesystem;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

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
    if (iequal(n, name)) out.push_back(v);
  return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto all = header_values(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "tl-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

FakeBackend::FakeBackend(const nlohmann::json& script, std::optional<TlsFiles> tls, std::optional<EngineOptions> engine)
    : tls_files_(std::move(tls)), engine_(std::move(engine)), tls_(tls_files_.has_value()) {
  std::string templ = (fs::temp_directory_path() / "tl-backend-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  set_script(script);
  std::ofstream(dir_ / "requests.jsonl").close();
  start(0);
}

void FakeBackend::start(int port) {
  int out_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string js = std::string(TL_SOURCE_DIR) + "/tests/peers/fake_backend.js";
  std::string script_path = (dir_ / "routes.json").string();
  std::string log_path = (dir_ / "requests.jsonl").string();
  std::vector<std::string> args = {"node", js, "--script", script_path, "--log", log_path};
  if (tls_files_) {
    args.push_back("--tls");
    args.push_back(tls_files_->cert.string());
    args.push_back(tls_files_->key.string());
  }
  if (port != 0) {
    args.push_back("--port");
    args.push_back(std::to_string(port));
  }
  if (engine_) {
    args.push_back("--engine");
    auto add = [&](const char* name, auto value) {
      if (!value) return;
      args.push_back(name);
      args.push_back(std::to_string(*value));
    };
    add("--ping-interval", engine_->ping_interval_ms);
    add("--ping-timeout", engine_->ping_timeout_ms);
    add("--max-buffer", engine_->max_buffer);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(in_pipe[0]);
  stdin_fd_ = in_pipe[1];
  if (rc != 0) {
    close(out_pipe[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start node");
  }
  // Read the {"port": N} line, bounded in time; one byte at a time so that
  // the Engine's events after it stay in the pipe for the reader.
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_pipe[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (read(out_pipe[0], &c, 1) != 1) break;
    line.push_back(c);
  }
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("port")) {
    close(out_pipe[0]);
    stop();
    throw std::runtime_error("fake backend did not start: " + line);
  }
  port_ = parsed["port"].get<int>();
  if (engine_) {
    int fd = out_pipe[0];
    reader_ = std::thread([this, fd] { read_events(fd); });
  } else {
    close(out_pipe[0]);
  }
}

void FakeBackend::read_events(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    bool any = false;
    while ((nl = pending.find('\n')) != std::string::npos) {
      auto j = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      if (j.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(j));
      any = true;
    }
    if (any) changed_.notify_all();
  }
  close(fd);
}

// Ends the server process and the reader that follows its output (the pipe
// reaches its end once the process is gone).
void FakeBackend::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

FakeBackend::~FakeBackend() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakeBackend::engine_command(const nlohmann::json& command) {
  if (!engine_) throw std::logic_error("the fake backend runs without an Engine");
  auto dones = [&](const EngineEvents& all) {
    return engine_events_of(all, "done", [&](const nlohmann::json& e) { return e["cmd"] == command["cmd"]; }).size();
  };
  size_t before = dones(engine_events());
  std::string line = command.dump() + "\n";
  for (size_t off = 0; off < line.size();) {
    ssize_t n = write(stdin_fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("fake Engine took no command");
    off += static_cast<size_t>(n);
  }
  if (!wait_engine([&](const EngineEvents& all) { return dones(all) > before; }, std::chrono::seconds(10)))
    throw std::runtime_error("fake Engine did not carry out " + command.dump());
}

EngineEvents FakeBackend::engine_events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool FakeBackend::wait_engine(const std::function<bool(const EngineEvents&)>& done,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(events_); });
}

void FakeBackend::pause() { kill(pid_, SIGSTOP); }

void FakeBackend::resume() { kill(pid_, SIGCONT); }

void FakeBackend::restart(const std::function<void()>& before_start) {
  int port = port_;
  stop();
  if (before_start) before_start();
  start(port);
}

std::vector<nlohmann::json> engine_events_of(const EngineEvents& all, std::string_view ev,
                                             const std::function<bool(const nlohmann::json&)>& match) {
  std::vector<nlohmann::json> out;
  for (const auto& e : all)
    if (e.value("ev", "") == ev && (!match || match(e))) out.push_back(e);
  return out;
}

std::string FakeBackend::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeBackend::set_script(const nlohmann::json& script) { write_file_atomically(dir_ / "routes.json", script.dump()); }

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream in(dir_ / "requests.jsonl");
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
