#include "audio/thread_priority.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tl::audio {
namespace {

struct Seen {
  int set_policy = -1;
  int set_priority = -1;
};

ThreadPriorityCalls scripted(int get_rc, int policy, int max, int max_errno, int set_rc, Seen& seen) {
  ThreadPriorityCalls calls;
  calls.get_sched_param = [=](pthread_t, int* p, sched_param* param) {
    *p = policy;
    param->sched_priority = 0;
    return get_rc;
  };
  calls.priority_max = [=](int) {
    errno = max_errno;
    return max;
  };
  calls.set_sched_param = [=, &seen](pthread_t, int p, const sched_param* param) {
    seen.set_policy = p;
    seen.set_priority = param->sched_priority;
    return set_rc;
  };
  return calls;
}

TEST(ThreadPriority, RaisesToThePolicyMaximumOrPrintsWhy) {
  struct Case {
    const char* name;
    int get_rc, policy, max, max_errno, set_rc;
    std::string printed;
    int set_priority;  // -1: never set
  };
  const std::vector<Case> cases = {
      {"ordinary thread: maximum 0, silent", 0, SCHED_OTHER, 0, 0, 0, "", 0},
      {"round robin raised to its maximum", 0, SCHED_RR, 99, 0, 0, "", 99},
      {"reading the policy fails", ESRCH, SCHED_OTHER, 0, 0, 0,
       "Failed to set real-time priority: OS error 3 (No such process)\n", -1},
      {"a policy outside the three", 0, SCHED_BATCH, 0, 0, 0,
       "Failed to set real-time priority: unsupported scheduling policy 3\n", -1},
      {"the maximum fails", 0, SCHED_FIFO, -1, EINVAL, 0,
       "Failed to set real-time priority: OS error 22 (Invalid argument)\n", -1},
      {"setting is refused", 0, SCHED_FIFO, 99, 0, EPERM,
       "Failed to set real-time priority: OS error 1 (Operation not permitted)\n", 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    ::testing::internal::CaptureStderr();
    request_max_priority(scripted(c.get_rc, c.policy, c.max, c.max_errno, c.set_rc, seen));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
    EXPECT_EQ(seen.set_priority, c.set_priority);
    if (c.set_priority >= 0) {
      EXPECT_EQ(seen.set_policy, c.policy);
    }
  }
}

TEST(ThreadPriority, AnOrdinaryThreadOnThisSystemPrintsNothing) {
  ::testing::internal::CaptureStderr();
  request_max_priority(ThreadPriorityCalls{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tl::audio
