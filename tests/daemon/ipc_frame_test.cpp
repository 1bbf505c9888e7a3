#include "daemon/ipc_frame.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>

#include "support/run_async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tl::daemon::IpcFrameLimits;
using tl::daemon::IpcStream;

namespace {

// Our end as an asio stream, the peer's as a plain descriptor the test
// drives byte by byte.
struct Pair {
  asio::io_context io;
  IpcStream ours{io};
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours.assign(asio::local::stream_protocol(), fds[0]);
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  void close_peer() {
    ::close(peer);
    peer = -1;
  }
};

std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

void send_raw(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads everything the peer end has been sent until `ours` is closed.
std::string drain(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

TEST(IpcFrame, WritesLengthThenPayloadAtBothEndsOfTheRange) {
  for (std::size_t size : {std::size_t(1), std::size_t(65536)}) {
    Pair p;
    std::string payload(size, 'x');
    payload.front() = '{';
    std::string received;
    std::thread reader([&] { received = drain(p.peer); });
    auto written = tl::test::run_async(p.io, tl::daemon::write_ipc_frame(p.ours, payload));
    p.ours.close();
    reader.join();
    ASSERT_TRUE(written) << written.error().full();
    EXPECT_EQ(received, header(static_cast<std::uint32_t>(size)) + payload) << size;
  }
}

TEST(IpcFrame, RefusesEmptyOrOversizedPayloadUnsent) {
  for (std::size_t size : {std::size_t(0), std::size_t(65537)}) {
    Pair p;
    auto written = tl::test::run_async(p.io, tl::daemon::write_ipc_frame(p.ours, std::string(size, 'x')));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Invalid IPC frame length");
    p.ours.close();
    EXPECT_EQ(drain(p.peer), "") << size;
  }
}

TEST(IpcFrame, WriteToAPeerThatNeverReadsTimesOut) {
  Pair p;
  int small = 4096;
  ::setsockopt(p.ours.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto written = tl::test::run_async(
      p.io, tl::daemon::write_ipc_frame(p.ours, std::string(65536, 'x'), IpcFrameLimits{.time = 100ms}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "IPC write timed out");
  EXPECT_TRUE(written.error().is(tl::FailureKind::timed_out));
}

struct ReadCase {
  const char* name;
  std::string sent;
  bool close_after;
  const char* error;  // nullptr: the payload "ok" is read
};

class IpcFrameRead : public testing::TestWithParam<ReadCase> {};

TEST_P(IpcFrameRead, Table) {
  const ReadCase& c = GetParam();
  Pair p;
  send_raw(p.peer, c.sent);
  if (c.close_after) p.close_peer();
  auto read = tl::test::run_async(p.io, tl::daemon::read_ipc_response(p.ours, IpcFrameLimits{.time = 100ms}));
  if (c.error == nullptr) {
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read, "ok");
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpcFrameRead,
    testing::Values(ReadCase{"whole_frame", header(2) + "ok", false, nullptr},
                    ReadCase{"announced_zero", header(0), false, "Invalid IPC frame length"},
                    ReadCase{"announced_too_much", header(65537), false, "Invalid IPC frame length"},
                    ReadCase{"two_header_bytes_then_close", header(2).substr(0, 2), true,
                             "Incomplete IPC response header"},
                    ReadCase{"nothing_then_close", "", true, "Incomplete IPC response header"},
                    ReadCase{"short_body_then_close", header(10) + "abc", true, "Incomplete IPC response body"},
                    ReadCase{"silent_peer", "", false, "IPC response timed out; restart the agent and retry"},
                    ReadCase{"short_body_then_silence", header(10) + "abc", false,
                             "IPC response timed out; restart the agent and retry"}),
    [](const auto& info) { return std::string(info.param.name); });
