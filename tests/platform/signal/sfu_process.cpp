#include "sfu_process.hpp"

#include <stdexcept>

namespace tl::test {

namespace {

std::vector<std::string> sfu_args(const std::string& token, const nlohmann::json& settings, const std::string& cert,
                                  const std::string& key) {
  require_node_packages();
  std::vector<std::string> args = {
      TL_NODE, std::string(TL_SOURCE_DIR) + "/tests/peers/sfu/sfu.js", "--token", token, "--set", settings.dump()};
  if (!cert.empty()) args.insert(args.end(), {"--tls", cert, key});
  return args;
}

}  // namespace

SfuProcess::SfuProcess(std::string token, Json settings, std::string tls_cert, std::string tls_key)
    : tls_(!tls_cert.empty()), child_(sfu_args(token, settings, tls_cert, tls_key)) {
  Json listening = wait_event("listening", std::chrono::seconds(20));
  if (listening.is_null()) throw std::runtime_error("test SFU did not start");
  port_ = listening["port"].get<int>();
}

SfuProcess::Json SfuProcess::wait_for(const Pred& pred, std::chrono::milliseconds timeout, std::size_t from) {
  auto found = child_.wait_for(pred, timeout, from);
  return found ? std::move(*found) : Json(nullptr);
}

SfuProcess::Json SfuProcess::wait_event(const std::string& name, std::chrono::milliseconds timeout, std::size_t from) {
  return wait_for([&](const Json& e) { return e.value("event", "") == name; }, timeout, from);
}

std::vector<SfuProcess::Json> SfuProcess::seen(const Pred& pred, std::size_t from) const {
  return child_.seen(pred, from);
}

std::vector<SfuProcess::Json> SfuProcess::seen_event(const std::string& name, std::size_t from) const {
  return seen([&](const Json& e) { return e.value("event", "") == name; }, from);
}

void SfuProcess::command(const Json& cmd) {
  std::size_t from = mark();
  if (!child_.send(cmd)) throw std::runtime_error("cannot write to the test SFU");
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
