#pragma once
// A bound agent socket. It keeps the ownership lock held while it exists and,
// when it goes, removes its socket file only if the name still has the
// identity it had right after binding: a file someone put there since is not
// ours to delete.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include "base/failure.hpp"
#include "daemon/daemon_lock.hpp"
#include "daemon/ipc_frame.hpp"
#include "platform/os/file_identity.hpp"

namespace tl::daemon {

inline constexpr const char* kStatusSocketName = "tessaraloom-agent-status.sock";
inline constexpr const char* kCommandSocketName = "tessaraloom-agent-command.sock";

class IpcListener {
 public:
  // Binds a new socket at `path`; an existing file of any kind makes the bind
  // fail rather than be replaced, and so does a path too long for a socket
  // address (cutting it would bind another name).
  static Result<std::unique_ptr<IpcListener>> bind(const boost::asio::any_io_executor& executor,
                                                   const std::filesystem::path& path,
                                                   std::shared_ptr<const DaemonLock> lock);
  ~IpcListener();
  IpcListener(const IpcListener&) = delete;
  IpcListener& operator=(const IpcListener&) = delete;

  // The next connection from this user (or root), close-on-exec. Other
  // users' connections are closed unanswered with a warning; accept errors a
  // connecting peer causes are skipped. Any other accept error is returned and
  // ends the server.
  boost::asio::awaitable<Result<IpcStream>> accept();

  const std::filesystem::path& path() const { return path_; }

 private:
  IpcListener(boost::asio::local::stream_protocol::acceptor acceptor, std::filesystem::path path,
              os::FileIdentity identity, std::shared_ptr<const DaemonLock> lock);

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  os::FileIdentity identity_;
  std::shared_ptr<const DaemonLock> lock_;
};

// Removes the agent sockets a dead daemon left behind, and nothing else: both
// paths are inspected and probed before anything is removed; only a refused
// connection marks a socket abandoned; the lock and the file's identity are
// re-checked right before each removal.
Result<> recover_agent_sockets(const std::filesystem::path& status_path, const std::filesystem::path& command_path,
                               const DaemonLock& lock, std::chrono::milliseconds probe_limit = std::chrono::seconds(2));

}  // namespace tl::daemon
