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
#include <string>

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
      struct timespec ts {
        hold_ms / 1000, (hold_ms % 1000) * 1000000L
      };
      while (::nanosleep(&ts, &ts) != 0) {}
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

// A process that holds the lock file's flock, as a writer in another process
// does, until told to write: then it replaces `target` with `content` (a
// sibling and a rename) and exits, releasing the lock.
class ForeignLockedWrite {
 public:
  ForeignLockedWrite(const std::filesystem::path& lock_path, const std::filesystem::path& target,
                     const std::string& content) {
    // Everything the child uses is made before the fork: after it, only
    // async-signal-safe calls are allowed.
    const std::string lock = lock_path.string(), to = target.string(), sibling = target.string() + ".foreign";
    int ready[2], go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char c = 'x';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      if (::read(go[0], &c, 1) != 1) ::_exit(1);
      int out = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0) ::_exit(1);
      for (std::size_t done = 0; done < content.size();) {
        ssize_t n = ::write(out, content.data() + done, content.size() - done);
        if (n <= 0) ::_exit(1);
        done += static_cast<std::size_t>(n);
      }
      ::close(out);
      ::_exit(::rename(sibling.c_str(), to.c_str()) == 0 ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "lock holder did not start";
    ::close(ready[0]);
  }
  // Writes, releases the lock by exiting, and reports whether all went well.
  bool write_and_release() {
    char c = 'x';
    if (::write(go_, &c, 1) != 1) return false;
    int status = 0;
    const bool ended = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~ForeignLockedWrite() {
    ::close(go_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

}  // namespace tl::test
