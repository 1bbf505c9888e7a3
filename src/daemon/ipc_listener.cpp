#include "daemon/ipc_listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "platform/os/path_check.hpp"
#include "platform/os/unique_fd.hpp"

namespace tl::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;

namespace {

constexpr const char* kBindFailed =
    "Cannot bind agent socket: another agent or a stale socket occupies it. Stop the agent before retrying; "
    "inspect stale sockets before removing them";

std::error_code errno_code(int err = errno) { return std::error_code(err, std::generic_category()); }

// The longest path a Unix socket address holds: the last byte is its NUL.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

std::optional<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (os::has_nul(path) || text.empty() || text.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

// Errors a connecting peer causes (it went away mid-handshake, a signal
// interrupted the call) say nothing about the listener.
bool caused_by_peer(int err) { return err == ECONNABORTED || err == EPROTO || err == EINTR; }

}  // namespace

IpcListener::IpcListener(local::acceptor acceptor, fs::path path, os::FileIdentity identity,
                         std::shared_ptr<const DaemonLock> lock)
    : acceptor_(std::move(acceptor)), path_(std::move(path)), identity_(identity), lock_(std::move(lock)) {}

Result<std::unique_ptr<IpcListener>> IpcListener::bind(const asio::any_io_executor& executor, const fs::path& path,
                                                       std::shared_ptr<const DaemonLock> lock) {
  if (path.native().size() > kMaxSocketPath)
    return fail("Agent socket path is too long for a Unix socket: " + path.native() + " has " +
                std::to_string(path.native().size()) + " bytes, at most " + std::to_string(kMaxSocketPath) +
                " are possible; use a shorter home directory");
  auto addr = address_of(path);
  if (!addr) return fail(Failure::context(kBindFailed, std::make_error_code(std::errc::invalid_argument)));
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(Failure::context(kBindFailed, errno_code()));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return fail(Failure::context(kBindFailed, errno_code()));
  // From here on the file is ours: a failure below must not leave it behind,
  // and only the listener's identity check may remove it.
  os::FileIdentity identity;
  if (auto id = os::identity_of_path(path); id) {
    identity = *id;
  } else {
    return fail(Failure::context("Cannot inspect agent socket", id.error()));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    auto ec = errno_code();
    if (auto now = os::identity_of_path(path); now && *now == identity) ::unlink(path.c_str());
    return fail(Failure::context(kBindFailed, ec));
  }
  local::acceptor acceptor(executor);
  boost::system::error_code aec;
  acceptor.assign(local(), fd.get(), aec);
  if (aec) {
    if (auto now = os::identity_of_path(path); now && *now == identity) ::unlink(path.c_str());
    return fail(Failure::context(kBindFailed, std::error_code(aec.value(), std::generic_category())));
  }
  (void)fd.release();
  std::unique_ptr<IpcListener> listener(new IpcListener(std::move(acceptor), path, identity, std::move(lock)));
  int rc;
  do {
    rc = ::chmod(path.c_str(), 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Failure::context("Cannot secure agent socket", errno_code()));
  return listener;
}

IpcListener::~IpcListener() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  auto now = os::identity_of_path(path_);
  if (now && *now == identity_) ::unlink(path_.c_str());
}

asio::awaitable<Result<IpcStream>> IpcListener::accept() {
  for (;;) {
    auto [wec] = co_await acceptor_.async_wait(local::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wec)
      co_return fail(
          Failure::context("Cannot accept agent connection", std::error_code(wec.value(), std::generic_category())));
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || caused_by_peer(err)) continue;
      co_return fail(Failure::context("Cannot accept agent connection", errno_code(err)));
    }
    os::UniqueFd owned(fd);
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      log::warn(log::target::ipc, "Closed a connection to {} whose peer could not be identified", path_.native());
      continue;
    }
    if (cred.uid != ::geteuid() && cred.uid != 0) {
      log::warn(log::target::ipc, "Closed a connection to {} from user {}, who does not own this agent", path_.native(),
                cred.uid);
      continue;
    }
    IpcStream stream(acceptor_.get_executor());
    boost::system::error_code aec;
    stream.assign(local(), owned.get(), aec);
    if (aec) continue;
    (void)owned.release();
    co_return stream;
  }
}

Result<> recover_agent_sockets(const fs::path& status_path, const fs::path& command_path, const DaemonLock& lock,
                               std::chrono::milliseconds probe_limit) {
  struct Abandoned {
    fs::path path;
    struct stat seen;
  };
  std::vector<Abandoned> abandoned;
  for (const fs::path* path : {&status_path, &command_path}) {
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(Failure::context("Cannot inspect existing agent socket", errno_code()));
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
      return fail("An agent socket path contains an unrelated file or is owned by another user; nothing was removed");
    auto addr = address_of(*path);
    os::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int err = EINVAL;
    if (addr && probe.valid()) {
      // A listener whose queue is full makes connect wait; the send timeout
      // bounds that wait on Unix sockets.
      timeval tv{static_cast<time_t>(probe_limit.count() / 1000),
                 static_cast<suseconds_t>((probe_limit.count() % 1000) * 1000)};
      ::setsockopt(probe.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      int rc;
      do {
        rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
      } while (rc != 0 && errno == EINTR);
      err = rc == 0 ? 0 : errno;
    }
    if (err != ECONNREFUSED)
      return fail(
          "An existing agent socket is active or could not be verified as abandoned; stop the existing agent and "
          "retry");
    abandoned.push_back({*path, st});
  }
  for (const Abandoned& a : abandoned) {
    if (auto checked = lock.verify(); !checked) return fail(checked.error());
    struct stat now {};
    if (::lstat(a.path.c_str(), &now) != 0)
      return fail(Failure::context("Socket changed during recovery; retry startup", errno_code()));
    if (!S_ISSOCK(now.st_mode) || now.st_dev != a.seen.st_dev || now.st_ino != a.seen.st_ino)
      return fail("Socket changed during recovery; stop and inspect the agent directory");
    if (::unlink(a.path.c_str()) != 0)
      return fail(Failure::context("Cannot remove abandoned agent socket", errno_code()));
  }
  return {};
}

}  // namespace tl::daemon
