#include "platform/os/openssl_library.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tl::os {
namespace {

// A thread that used OpenSSL, as a GStreamer streaming thread does for DTLS,
// and that ends only once the process is exiting, after OpenSSL's own exit
// handler would have run: idle in GLib's thread pool, such a thread ends when
// the pool lets it go.
struct LateThread {
  std::mutex mutex;
  std::condition_variable changed;
  bool used = false;
  bool released = false;
  std::thread thread;
};

LateThread& late() {
  static LateThread* t = new LateThread;
  return *t;
}

void release_late_thread() {
  LateThread& t = late();
  {
    std::lock_guard lock(t.mutex);
    t.released = true;
  }
  t.changed.notify_all();
  t.thread.join();
}

// With OpenSSL's exit handler, the thread's own state was freed under it by
// that handler and then again as it ended: the process aborted on a double
// free (or lost the state, unreachable, to a leak check).
TEST(OpenSslLibraryDeathTest, AThreadThatEndsDuringTheExitDoesNotMeetOpenSslCleanedUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered before OpenSSL starts, so it runs after OpenSSL's own
        // exit handler, were there one.
        std::atexit(&release_late_thread);
        ASSERT_TRUE(ProcessLibraries::process().acquire(openssl_library()));
        LateThread& t = late();
        t.thread = std::thread([&t] {
          unsigned char bytes[16];
          (void)RAND_bytes(bytes, sizeof bytes);
          ERR_clear_error();
          std::unique_lock lock(t.mutex);
          t.used = true;
          t.changed.notify_all();
          t.changed.wait(lock, [&t] { return t.released; });
        });
        {
          std::unique_lock lock(t.mutex);
          t.changed.wait(lock, [&t] { return t.used; });
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tl::os
