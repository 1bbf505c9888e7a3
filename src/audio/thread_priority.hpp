#pragma once
// The LiveKit manager thread asks for the highest priority of its own
// scheduling policy: it carries the frame pump, which owes the native audio
// source a frame every 20 ms. For an ordinary SCHED_OTHER thread on Linux the
// maximum is 0, so the request succeeds and changes nothing; no real-time
// policy is attempted. A failure is one line on standard error and the thread
// goes on at its old priority.

#include <pthread.h>
#include <sched.h>

#include <functional>
#include <string>

namespace tl::audio {

// The three calls, replaceable in tests. Each returns 0 or an error number
// (sched_get_priority_max: the priority, or -1 with errno).
struct ThreadPriorityCalls {
  std::function<int(pthread_t, int*, sched_param*)> get_sched_param = ::pthread_getschedparam;
  std::function<int(int)> priority_max = ::sched_get_priority_max;
  std::function<int(pthread_t, int, const sched_param*)> set_sched_param = ::pthread_setschedparam;
};

// Raises the calling thread to its policy's maximum; on failure writes
// "Failed to set real-time priority: " and the reason to standard error.
void request_max_priority(const ThreadPriorityCalls& calls);

}  // namespace tl::audio
