// Process entry: make the standard descriptors safe to use, then hand over.

#include "base/keep_until_exit.hpp"
#include "commands/entry_points.hpp"
#include "core/cli/cli_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A closed standard descriptor would be reused by the next open(), and a log
  // or config write could then land on "stderr"; park them on /dev/null.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
  // Writing to a closed pipe or socket must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  // Threads that could not be stopped in time may still be running (a WebRTC
  // warm-up on a loaded machine, a room close past its limit): the exit
  // handlers would end the libraries under them (OpenSSL's cleanup under a
  // certificate being made crashes the process), so it then ends without them.
  tl::end_process(tl::core::cli_main(args, tl::commands::entry_points()));
}
