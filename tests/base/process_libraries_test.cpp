#include "base/process_libraries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tl {
namespace {

using ::testing::ElementsAre;

// Three fake libraries in the fixed order: a count-up-only one at the
// bottom, two that end, the top one needing both below it.
struct FakeLibraries {
  std::mutex mutex;
  std::vector<std::string> journal;
  int failures_left = 0;  // begins of `top` that fail before one succeeds

  LibraryDriver bottom{Library::gstreamer, "bottom", [this] { return note("begin bottom"); }, {}, {}};
  LibraryDriver middle{
      Library::port_audio, "middle", [this] { return note("begin middle"); }, [this] { (void)note("end middle"); }, {}};
  LibraryDriver top{
      Library::curl, "top", [this] { return begin_top(); }, [this] { (void)note("end top"); }, {&bottom, &middle}};

  Result<> note(std::string what) {
    std::lock_guard lock(mutex);
    journal.push_back(std::move(what));
    return {};
  }
  Result<> begin_top() {
    std::lock_guard lock(mutex);
    if (failures_left > 0) {
      --failures_left;
      journal.push_back("top failed");
      return fail("top cannot start");
    }
    journal.push_back("begin top");
    return {};
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(journal, {});
  }
};

TEST(ProcessLibraries, BeginsInTheFixedOrderAndEndsTheEndableInReverse) {
  FakeLibraries fake;
  ProcessLibraries libraries;
  auto use = libraries.acquire(fake.top);
  ASSERT_TRUE(use) << use.error().full();
  EXPECT_THAT(fake.take(), ElementsAre("begin bottom", "begin middle", "begin top"));
  for (Library id : {Library::gstreamer, Library::port_audio, Library::curl}) EXPECT_EQ(libraries.users(id), 1u);

  use->reset();
  EXPECT_THAT(fake.take(), ElementsAre("end top", "end middle"));
  EXPECT_FALSE(libraries.begun(Library::curl));
  EXPECT_FALSE(libraries.begun(Library::port_audio));
  EXPECT_TRUE(libraries.begun(Library::gstreamer));
  EXPECT_EQ(libraries.users(Library::gstreamer), 0u);
}

// Each row takes and drops uses of one library in turn; the journal says
// what the library saw.
TEST(ProcessLibraries, CountsUsersAndBeginsOnlyWhenNoneIsLeft) {
  struct Row {
    const char* name;
    LibraryDriver FakeLibraries::*driver;
    std::vector<std::string> after_two_uses_and_their_release;
    std::vector<std::string> after_the_next_use;
  };
  const Row rows[] = {
      {"endable", &FakeLibraries::middle, {"begin middle", "end middle"}, {"begin middle"}},
      {"count up only", &FakeLibraries::bottom, {"begin bottom"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeLibraries fake;
    ProcessLibraries libraries;
    const LibraryDriver& driver = fake.*row.driver;
    {
      auto first = libraries.acquire(driver);
      auto second = libraries.acquire(driver);
      ASSERT_TRUE(first && second);
      EXPECT_EQ(libraries.users(driver.id), 2u);
      first->reset();
      first->reset();  // a released use releases nothing more
      EXPECT_EQ(libraries.users(driver.id), 1u);
      EXPECT_TRUE(libraries.begun(driver.id));
      LibraryUse moved = std::move(*second);
      EXPECT_FALSE(*second);
      EXPECT_EQ(libraries.users(driver.id), 1u);
    }
    EXPECT_EQ(fake.take(), row.after_two_uses_and_their_release);
    EXPECT_EQ(libraries.users(driver.id), 0u);
    auto next = libraries.acquire(driver);
    ASSERT_TRUE(next);
    EXPECT_EQ(fake.take(), row.after_the_next_use);
    EXPECT_TRUE(libraries.begun(driver.id));
  }
}

TEST(ProcessLibraries, AFailedBeginIsReportedToEachAcquireAndReleasesWhatItNeeded) {
  FakeLibraries fake;
  fake.failures_left = 2;
  ProcessLibraries libraries;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto use = libraries.acquire(fake.top);
    ASSERT_FALSE(use);
    EXPECT_EQ(use.error().message(), "top cannot start");
    EXPECT_EQ(libraries.users(Library::curl), 0u);
    EXPECT_FALSE(libraries.begun(Library::curl));
    EXPECT_EQ(libraries.users(Library::port_audio), 0u);
  }
  EXPECT_THAT(fake.take(), ElementsAre("begin bottom", "begin middle", "top failed", "end middle", "begin middle",
                                       "top failed", "end middle"));
  auto use = libraries.acquire(fake.top);
  ASSERT_TRUE(use);
  EXPECT_THAT(fake.take(), ElementsAre("begin middle", "begin top"));
}

TEST(ProcessLibraries, RefusesANeedOutOfOrderAndASecondDriverForOneLibrary) {
  FakeLibraries fake;
  ProcessLibraries libraries;
  LibraryDriver upside_down{Library::sctp_stack, "upside down", {}, {}, {&fake.top}};
  auto refused = libraries.acquire(upside_down);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Library 'upside down' cannot need 'top', which comes after it");

  auto use = libraries.acquire(fake.bottom);
  ASSERT_TRUE(use);
  LibraryDriver impostor{Library::gstreamer, "impostor", {}, {}, {}};
  auto second = libraries.acquire(impostor);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Library 'impostor' has two drivers");
  EXPECT_EQ(libraries.users(Library::gstreamer), 1u);
  EXPECT_THAT(fake.take(), ElementsAre("begin bottom"));
}

// Real threads race for the first use; the begin holds on until every one of
// them has asked, so the others are queued behind it, not served after it.
TEST(ProcessLibraries, ConcurrentFirstUsesBeginTheLibraryOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> asking{0};
  std::atomic<int> begins{0};
  LibraryDriver driver{Library::port_audio,
                       "contended",
                       [&]() -> Result<> {
                         while (asking.load() < kThreads) std::this_thread::yield();
                         begins.fetch_add(1);
                         return {};
                       },
                       [] {},
                       {}};
  ProcessLibraries libraries;
  std::vector<LibraryUse> uses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      asking.fetch_add(1);
      if (auto use = libraries.acquire(driver)) uses[i] = std::move(*use);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(begins.load(), 1);
  EXPECT_EQ(libraries.users(Library::port_audio), std::size_t(kThreads));
  for (auto& use : uses) EXPECT_TRUE(use);
}

}  // namespace
}  // namespace tl
