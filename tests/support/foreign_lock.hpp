#pragma once
// A child process that holds a lock file's flock, so lock waits can be tested
// against a real foreign holder rather than a second descriptor of our own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

namespace tl::test {

// A process that holds the lock file's flock for `hold_ms` and then exits.
class ForeignLock {
 public:
  ForeignLock(const std::filesystem::path& lock_path, int hold_ms) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char c = 'x';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      struct timespec ts {hold_ms / 1000, (hold_ms % 1000) * 1000000L};
      while (::nanosleep(&ts, &ts) != 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "lock holder did not start";
    ::close(ready[0]);
  }
  ~ForeignLock() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace tl::test
