#pragma once
// A child process that speaks JSON lines (our Node peers: the test SFU, the
// Google-WebRTC peer, the fake backend): commands on its stdin, one event per
// line on its stdout. A reader thread keeps every event; waits are bounded in
// time. The child is killed by its PID when the object ends.
//
// A peer never ends on its own while a test uses it, and when one does (a
// native addon aborting, say) a wait would just come back empty, which reads
// as a missing event. So once its output ends before stop(), its exit status
// is written on stderr and the first wait left empty by it fails the test,
// naming how the peer ended.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tl::test {

// Starts args[0] (looked up on PATH) with the given descriptors as its
// stdin, stdout and stderr (-1 keeps ours). Returns -1 when it cannot start.
pid_t spawn_child(const std::vector<std::string>& args, int stdin_fd = -1, int stdout_fd = -1, int stderr_fd = -1);
// SIGKILL and wait; nothing for a PID <= 0.
void kill_and_reap(pid_t pid);

// Empty when the Node peers' packages (tests/peers/node_modules) are
// installed; otherwise the one line that says to run scripts/deps. Without
// them a peer dies on its first require with a message that names a module,
// not the fix.
std::string node_packages_missing();
// Throws with that line: for the helpers that start a Node peer.
void require_node_packages();

class JsonLinesProcess {
 public:
  using Json = nlohmann::json;
  using Pred = std::function<bool(const Json&)>;

  // Throws when the child cannot be started.
  explicit JsonLinesProcess(const std::vector<std::string>& args);
  ~JsonLinesProcess();
  JsonLinesProcess(const JsonLinesProcess&) = delete;
  JsonLinesProcess& operator=(const JsonLinesProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes one line; false once the child no longer reads.
  bool send(const Json& command);

  // Position in the event history, for waits that only look at later events.
  std::size_t mark() const;
  // First event at or after `from` that matches, leaving it in place.
  std::optional<Json> wait_for(const Pred& pred, std::chrono::milliseconds timeout, std::size_t from = 0);
  // First matching event not taken before; takes it.
  std::optional<Json> take(const Pred& pred, std::chrono::milliseconds timeout);
  // Events seen so far from `from` on that match (all when pred is empty).
  std::vector<Json> seen(const Pred& pred = {}, std::size_t from = 0) const;

  // How the child ended ("exited with status 3", "was killed by signal 6
  // (SIGABRT)"), known once its output has ended and it has exited; empty
  // before.
  std::string exit_report() const;

  // Kills the child, joins the reader; safe to call twice.
  void stop();

 private:
  void read_loop();
  std::string await_exit() const;
  template <class Find>
  std::optional<Json> wait_until_found(std::chrono::milliseconds timeout, Find find);

  std::string name_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> events_;
  std::vector<bool> taken_;
  bool eof_ = false;
  std::string exit_report_;
  bool stopping_ = false;
  bool death_reported_ = false;
};

}  // namespace tl::test
