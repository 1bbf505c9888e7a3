#include "support/child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tl::test {
namespace {

using namespace std::chrono_literals;
using Json = JsonLinesProcess::Json;

bool is(const Json& e, const char* name) { return e.value("ev", "") == name; }

TEST(JsonLinesProcess, WaitLeavesEventsTakeConsumesThemInOrder) {
  // Echoes each command back as an event; the first line is not JSON.
  JsonLinesProcess child({"sh", "-c", "echo not-json; while read -r line; do echo \"$line\"; done"});
  std::size_t start = child.mark();
  ASSERT_TRUE(child.send({{"ev", "a"}, {"n", 1}}));
  ASSERT_TRUE(child.send({{"ev", "a"}, {"n", 2}}));
  ASSERT_TRUE(child.send({{"ev", "b"}}));
  ASSERT_TRUE(child.wait_for([](const Json& e) { return is(e, "b"); }, 10s, start));

  // wait_for leaves the event where it is: asked twice, the same one.
  auto first = child.wait_for([](const Json& e) { return is(e, "a"); }, 1s);
  auto again = child.wait_for([](const Json& e) { return is(e, "a"); }, 1s);
  ASSERT_TRUE(first && again);
  EXPECT_EQ((*first)["n"], 1);
  EXPECT_EQ((*again)["n"], 1);
  // take consumes: the next take finds the next one, then none is left.
  EXPECT_EQ((*child.take([](const Json& e) { return is(e, "a"); }, 1s))["n"], 1);
  EXPECT_EQ((*child.take([](const Json& e) { return is(e, "a"); }, 1s))["n"], 2);
  EXPECT_FALSE(child.take([](const Json& e) { return is(e, "a"); }, 50ms));
  // The history keeps everything that parsed, consumed or not.
  EXPECT_EQ(child.seen().size(), 3u);
  EXPECT_EQ(child.seen({}, 2).size(), 1u);
}

// Runs a wait with GoogleTest's reporter swapped for one that keeps the
// failures, so a test can check a failure the helper adds.
template <class Wait>
std::vector<std::string> failures_of(Wait wait) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    wait();
  }
  std::vector<std::string> out;
  for (int i = 0; i < results.size(); ++i) out.push_back(results.GetTestPartResult(i).message());
  return out;
}

TEST(JsonLinesProcess, APeerThatEndsFailsTheWaitItCutShortNamingHowItEnded) {
  struct Case {
    const char* script;
    const char* report;
  };
  const Case cases[] = {
      {"echo '{\"ev\":\"bye\"}'", "exited with status 0"},
      {"echo '{\"ev\":\"bye\"}'; exit 3", "exited with status 3"},
      {"echo '{\"ev\":\"bye\"}'; kill -ABRT $$", "was killed by signal 6 (SIGABRT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    JsonLinesProcess child({"sh", "-c", c.script});
    // The wait ends with the output, long before its own limit.
    auto start = std::chrono::steady_clock::now();
    std::optional<Json> found;
    auto failures = failures_of([&] { found = child.wait_for([](const Json& e) { return is(e, "never"); }, 60s); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
    EXPECT_FALSE(found);
    EXPECT_EQ(child.seen().size(), 1u);
    EXPECT_EQ(child.exit_report(), c.report);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0], ::testing::HasSubstr(std::string("sh -c ended before the awaited event: it ") + c.report));
    // Once is enough: later waits come back empty without another failure.
    EXPECT_TRUE(failures_of([&] { child.take([](const Json& e) { return is(e, "never"); }, 60s); }).empty());
  }
}

TEST(JsonLinesProcess, AWaitAfterStopIsNoFailure) {
  JsonLinesProcess child({"sh", "-c", "echo '{\"ev\":\"up\"}'; exec cat"});
  ASSERT_TRUE(child.wait_for([](const Json& e) { return is(e, "up"); }, 10s));
  child.stop();
  std::optional<Json> found;
  EXPECT_TRUE(failures_of([&] { found = child.wait_for([](const Json& e) { return is(e, "never"); }, 60s); }).empty());
  EXPECT_FALSE(found);
}

TEST(JsonLinesProcess, StopReturnsWhileAGrandchildHoldsTheOutput) {
  // The grandchild inherits the child's stdout and outlives it: no end of
  // file comes after the kill, yet stop must not wait for one.
  auto child = std::make_unique<JsonLinesProcess>(
      std::vector<std::string>{"sh", "-c", "sleep 60 & echo \"{\\\"ev\\\":\\\"up\\\",\\\"pid\\\":$!}\"; wait"});
  auto up = child->wait_for([](const Json& e) { return is(e, "up"); }, 10s);
  ASSERT_TRUE(up);
  auto start = std::chrono::steady_clock::now();
  child.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  kill((*up)["pid"].get<pid_t>(), SIGKILL);
}

TEST(JsonLinesProcess, AProgramThatCannotStartThrows) {
  EXPECT_THROW(JsonLinesProcess({"/nonexistent/tl-no-such-program"}), std::runtime_error);
}

}  // namespace
}  // namespace tl::test
