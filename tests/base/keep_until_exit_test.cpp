#include "base/keep_until_exit.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

namespace tl {
namespace {

// A kept thread holds up a clean exit only while it runs: once it says it
// has finished, the executable ends with its exit handlers again (and the
// sanitizers' checks among them).
TEST(KeepUntilExit, AThreadCountsUntilItSaysItHasFinished) {
  ASSERT_FALSE(anything_kept_until_exit());
  std::promise<void> go;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread straggler([released = go.get_future(), finished]() mutable {
    released.wait();
    finished->store(true);
  });
  keep_until_exit(std::move(straggler), finished);
  EXPECT_TRUE(anything_kept_until_exit());
  go.set_value();
  while (!finished->load()) std::this_thread::yield();
  EXPECT_FALSE(anything_kept_until_exit());
  // The next keep joins the finished one; this one has finished already.
  auto done = std::make_shared<std::atomic<bool>>(true);
  keep_until_exit(std::thread([] {}), done);
  EXPECT_FALSE(anything_kept_until_exit());
}

// A kept thread that has finished is joined before the exit handlers run:
// left in the holder, it was never joined at all (a thread leak to
// ThreadSanitizer), and what it still held was never released.
TEST(KeepUntilExitDeathTest, AFinishedThreadIsJoinedBeforeANormalExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Released {
    ~Released() { std::fputs("released what the thread used\n", stderr); }
  };
  EXPECT_EXIT(
      {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread straggler([finished] { finished->store(true); });
        while (!finished->load()) std::this_thread::yield();
        keep_until_exit(std::move(straggler), finished, std::make_shared<Released>());
        end_process(0);
      },
      testing::ExitedWithCode(0), "released what the thread used");
}

#if defined(__SANITIZE_ADDRESS__)
[[gnu::noinline]] void lose_memory() {
  for (int i = 0; i < 8; ++i) {
    auto* lost = new char[96];
    std::memset(lost, i, 96);
    asm volatile("" : : "r"(lost) : "memory");
  }
}
#endif

// An exit past a thread that is still running skips the exit handlers, the
// leak check among them; a leak-checking build still makes the check.
TEST(KeepUntilExitDeathTest, AnExitPastARunningThreadStillChecksForLeaks) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        keep_until_exit(std::thread([] {
                          for (;;) ::pause();
                        }),
                        nullptr);
        lose_memory();
        end_process(0);
      },
      [](int status) { return !testing::ExitedWithCode(0)(status); }, "LeakSanitizer");
#else
  GTEST_SKIP() << "only a leak-checking build checks for leaks";
#endif
}

}  // namespace
}  // namespace tl
