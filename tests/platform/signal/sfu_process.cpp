#include "sfu_process.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tl::test {

SfuProcess::SfuProcess(std::string token, Json settings, std::string tls_cert, std::string tls_key)
    : tls_(!tls_cert.empty()) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  std::string script = std::string(TL_SOURCE_DIR) + "/tests/peers/sfu/sfu.js";
  std::string node = TL_NODE;
  std::string set = settings.dump();
  std::vector<char*> argv = {node.data(), script.data(), const_cast<char*>("--token"), token.data(),
                             const_cast<char*>("--set"), set.data()};
  if (tls_) {
    argv.push_back(const_cast<char*>("--tls"));
    argv.push_back(tls_cert.data());
    argv.push_back(tls_key.data());
  }
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  if (rc != 0) {
    pid_ = 0;
    stop();
    throw std::runtime_error("cannot start the test SFU");
  }
  Json listening = wait_event("listening", std::chrono::seconds(20));
  if (listening.is_null()) {
    // A throwing constructor runs no destructor: end the child here.
    stop();
    throw std::runtime_error("test SFU did not start");
  }
  port_ = listening["port"].get<int>();
}

SfuProcess::~SfuProcess() { stop(); }

void SfuProcess::stop() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = 0;
  if (out_ >= 0) close(out_);
  out_ = -1;
}

bool SfuProcess::read_more(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{out_, POLLIN, 0};
  int n = poll(&p, 1, static_cast<int>(left.count()));
  if (n <= 0) return false;
  char buf[65536];
  ssize_t got = read(out_, buf, sizeof buf);
  if (got <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(got));
  std::size_t nl;
  while ((nl = buffer_.find('\n')) != std::string::npos) {
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) events_.push_back(std::move(j));
  }
  return true;
}

SfuProcess::Json SfuProcess::wait_for(const Pred& pred, std::chrono::milliseconds timeout, std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t i = from;
  for (;;) {
    for (; i < events_.size(); ++i)
      if (pred(events_[i])) return events_[i];
    if (!read_more(deadline)) return nullptr;
  }
}

SfuProcess::Json SfuProcess::wait_event(const std::string& name, std::chrono::milliseconds timeout, std::size_t from) {
  return wait_for([&](const Json& e) { return e.value("event", "") == name; }, timeout, from);
}

std::vector<SfuProcess::Json> SfuProcess::seen(const Pred& pred, std::size_t from) const {
  std::vector<Json> out;
  for (std::size_t i = from; i < events_.size(); ++i)
    if (pred(events_[i])) out.push_back(events_[i]);
  return out;
}

std::vector<SfuProcess::Json> SfuProcess::seen_event(const std::string& name, std::size_t from) const {
  return seen([&](const Json& e) { return e.value("event", "") == name; }, from);
}

void SfuProcess::command(const Json& cmd) {
  std::size_t from = mark();
  std::string line = cmd.dump() + "\n";
  if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("cannot write to the test SFU");
  std::string name = cmd.value("cmd", "");
  Json done = wait_for([&](const Json& e) { return e.value("event", "") == "done" && e.value("cmd", "") == name; },
                       std::chrono::seconds(10), from);
  if (done.is_null()) throw std::runtime_error("test SFU did not apply " + name);
}

void SfuProcess::set(const Json& settings) {
  Json cmd = settings;
  cmd["cmd"] = "set";
  command(cmd);
}

}  // namespace tl::test
