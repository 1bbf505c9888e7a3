#include "daemon/ipc_listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tl::daemon::DaemonLock;
using tl::daemon::IpcListener;

namespace {

constexpr const char* kBindFailed =
    "Cannot bind agent socket: another agent or a stale socket occupies it. Stop the agent before retrying; "
    "inspect stale sockets before removing them";

struct AgentDir {
  tl::test::TempDir tmp{"tl-ipc"};
  fs::path dir;
  std::shared_ptr<const DaemonLock> lock;
  AgentDir() {
    dir = tmp.path() / "a";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    auto acquired = DaemonLock::acquire(dir);
    EXPECT_TRUE(acquired) << acquired.error().full();
    lock = *acquired;
  }
  fs::path status() const { return dir / tl::daemon::kStatusSocketName; }
  fs::path command() const { return dir / tl::daemon::kCommandSocketName; }
};

sockaddr_un address(const fs::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.native().size());
  return addr;
}

// A socket file whose listener is gone: what a crashed daemon leaves.
void make_stale_socket(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto addr = address(p);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// A socket file with a live listener, closed with the object.
struct LiveSocket {
  int fd = -1;
  explicit LiveSocket(const fs::path& p) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = address(p);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~LiveSocket() { ::close(fd); }
};

int connect_to(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = address(p);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool socket_at(const fs::path& p) { return fs::is_socket(fs::symlink_status(p)); }

// Accepts one connection: "cloexec" when it is close-on-exec, else the error.
asio::awaitable<std::string> accept_one(IpcListener& listener) {
  auto stream = co_await listener.accept();
  if (!stream) co_return stream.error().full();
  co_return (::fcntl(stream->native_handle(), F_GETFD) & FD_CLOEXEC) ? "cloexec" : "inheritable";
}

}  // namespace

TEST(IpcListener, BindsOwnerOnlyAcceptsAndRemovesItsFile) {
  AgentDir a;
  asio::io_context io;
  auto listener = IpcListener::bind(io.get_executor(), a.status(), a.lock);
  ASSERT_TRUE(listener) << listener.error().full();
  struct stat st {};
  ASSERT_EQ(::lstat(a.status().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  int client = connect_to(a.status());
  ASSERT_GE(client, 0);
  EXPECT_EQ(tl::test::run_async(io, accept_one(**listener)), "cloexec");
  ::close(client);

  listener->reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(a.status())));
}

TEST(IpcListener, BindNeverReplacesAFileAndRefusesAPathTooLong) {
  AgentDir a;
  asio::io_context io;
  std::ofstream(a.status()) << "mine";
  auto over_file = IpcListener::bind(io.get_executor(), a.status(), a.lock);
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().message(), kBindFailed);
  EXPECT_TRUE(fs::is_regular_file(a.status()));

  fs::path deep = a.dir / std::string(120, 'd');
  auto too_long = IpcListener::bind(io.get_executor(), deep, a.lock);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "Agent socket path is too long for a Unix socket: " + deep.native() + " has " +
                                            std::to_string(deep.native().size()) +
                                            " bytes, at most 107 are possible; use a shorter home directory");
  // A cut name would have bound somewhere in the directory.
  EXPECT_TRUE(fs::is_empty(a.dir) ||
              !std::any_of(fs::directory_iterator(a.dir), {}, [](const auto& e) { return e.is_socket(); }));
}

TEST(IpcListener, AFileReplacedAfterBindSurvivesTheListener) {
  AgentDir a;
  asio::io_context io;
  auto listener = IpcListener::bind(io.get_executor(), a.command(), a.lock);
  ASSERT_TRUE(listener) << listener.error().full();
  fs::remove(a.command());
  make_stale_socket(a.command());
  listener->reset();
  EXPECT_TRUE(socket_at(a.command()));
}

TEST(IpcListener, KeepsTheOwnershipLockHeld) {
  AgentDir a;
  asio::io_context io;
  auto listener = IpcListener::bind(io.get_executor(), a.status(), a.lock);
  ASSERT_TRUE(listener);
  a.lock.reset();
  EXPECT_FALSE(DaemonLock::acquire(a.dir));
  listener->reset();
  EXPECT_TRUE(DaemonLock::acquire(a.dir));
}

TEST(IpcListener, OtherUsersAreClosedUnansweredAndTheNextIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  AgentDir a;
  asio::io_context io;
  auto listener = IpcListener::bind(io.get_executor(), a.status(), a.lock);
  ASSERT_TRUE(listener);
  // The test opens the socket to everyone so only the peer check stands.
  fs::permissions(a.dir, fs::perms::all, fs::perm_options::replace);
  fs::permissions(a.tmp.path(), fs::perms::all, fs::perm_options::replace);
  fs::permissions(a.status(), fs::perms::all, fs::perm_options::replace);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = connect_to(a.status());
    if (fd < 0) ::_exit(3);
    char c;
    // Closed unanswered: end of stream, no bytes.
    ::_exit(::read(fd, &c, 1) == 0 ? 0 : 4);
  }
  // Our own connection comes only after the child saw its refusal.
  int own = -1;
  int child_status = -1;
  std::thread own_client([&] {
    ::waitpid(child, &child_status, 0);
    own = connect_to(a.status());
  });
  auto accepted = tl::test::run_async(io, accept_one(**listener));
  own_client.join();
  EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) << child_status;
  EXPECT_EQ(accepted, "cloexec");
  ::close(own);
}

struct RecoverCase {
  const char* name;
  std::function<void(const AgentDir&, std::vector<std::unique_ptr<LiveSocket>>&)> prepare;
  const char* error;        // nullptr: recovered
  bool status_socket_left;  // a socket file remains at the status path
  bool command_socket_left;
};

class RecoverSockets : public testing::TestWithParam<RecoverCase> {};

TEST_P(RecoverSockets, Table) {
  const RecoverCase& c = GetParam();
  AgentDir a;
  std::vector<std::unique_ptr<LiveSocket>> live;
  c.prepare(a, live);
  auto recovered = tl::daemon::recover_agent_sockets(a.status(), a.command(), *a.lock);
  if (c.error == nullptr) {
    EXPECT_TRUE(recovered) << recovered.error().full();
  } else {
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().message(), c.error);
  }
  EXPECT_EQ(socket_at(a.status()), c.status_socket_left);
  EXPECT_EQ(socket_at(a.command()), c.command_socket_left);
}

constexpr const char* kActive =
    "An existing agent socket is active or could not be verified as abandoned; stop the existing agent and retry";
constexpr const char* kUnrelated =
    "An agent socket path contains an unrelated file or is owned by another user; nothing was removed";

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoverSockets,
    testing::Values(RecoverCase{"nothing_there", [](const AgentDir&, auto&) {}, nullptr, false, false},
                    RecoverCase{"both_stale",
                                [](const AgentDir& a, auto&) {
                                  make_stale_socket(a.status());
                                  make_stale_socket(a.command());
                                },
                                nullptr, false, false},
                    RecoverCase{"live_status_stale_command",
                                [](const AgentDir& a, auto& live) {
                                  live.push_back(std::make_unique<LiveSocket>(a.status()));
                                  make_stale_socket(a.command());
                                },
                                kActive, true, true},
                    RecoverCase{"stale_status_live_command",
                                [](const AgentDir& a, auto& live) {
                                  make_stale_socket(a.status());
                                  live.push_back(std::make_unique<LiveSocket>(a.command()));
                                },
                                kActive, true, true},
                    RecoverCase{"regular_file",
                                [](const AgentDir& a, auto&) {
                                  make_stale_socket(a.status());
                                  std::ofstream(a.command()) << "x";
                                },
                                kUnrelated, true, false},
                    RecoverCase{"symlink_to_a_stale_socket",
                                [](const AgentDir& a, auto&) {
                                  make_stale_socket(a.dir / "elsewhere.sock");
                                  fs::create_symlink(a.dir / "elsewhere.sock", a.status());
                                },
                                kUnrelated, false, false},
                    RecoverCase{"lock_file_gone",
                                [](const AgentDir& a, auto&) {
                                  make_stale_socket(a.status());
                                  fs::remove(a.lock->path());
                                },
                                "Daemon ownership lock disappeared; stop and inspect the agent directory", true,
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecoverSockets, AnotherUsersSocketIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  AgentDir a;
  make_stale_socket(a.status());
  ASSERT_EQ(::lchown(a.status().c_str(), 65534, 65534), 0);
  auto recovered = tl::daemon::recover_agent_sockets(a.status(), a.command(), *a.lock);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message(), kUnrelated);
  EXPECT_TRUE(socket_at(a.status()));
}
