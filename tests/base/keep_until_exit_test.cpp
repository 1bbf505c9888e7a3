#include "base/keep_until_exit.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tl
